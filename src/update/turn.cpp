// Taking the update turn: first within the process, then across processes by the data folder's lock.

#include "update/turn.hpp"

#include "product/data_dir.hpp"

namespace vq::update {

UpdateTurn take_update_turn() {
  static std::mutex turn;
  // The process's own turn first, so that only one of its threads waits for the lock file.
  std::unique_lock in_process(turn);
  return UpdateTurn{std::move(in_process), product::take_update_lock(true)};
}

}  // namespace vq::update
