// Taking the update turn: first within the process, then across processes by the data folder's lock.

#include "update/turn.hpp"

#include "product/data_dir.hpp"

namespace vq::update {

Result<UpdateTurn> take_update_turn() {
  static std::mutex turn;
  // The process's own turn first, so that only one of its threads waits for the folder's lock.
  std::unique_lock in_process(turn);
  auto across_processes = product::take_update_lock(true);
  if (!across_processes) return across_processes.failure();
  return UpdateTurn{std::move(in_process), std::move(*across_processes)};
}

}  // namespace vq::update
