// Taking the update turn: first within the process, then across processes by the data folder's lock.

#include "update/turn.hpp"

#include "base/os_error.hpp"
#include "product/data_dir.hpp"

namespace vq::update {
namespace {

Result<Folder> locked_data_folder() {
  auto path = product::data_dir();
  if (!path) return path.failure();
  auto data = with_context(Folder::open(*path), "lock data dir {}", path->string());
  if (!data) return data;
  const auto locked = data->lock(false);
  if (!locked) {
    // A file system without locks (a network share without a lock manager) still lets the player
    // update; only launchers in other processes are then not kept apart.
    if (Folder::locks_unsupported(locked.failure())) return data;
    return with_context(locked.failure(), "lock data dir {}", path->string());
  }
  if (!*locked) return fail(std::string(ANOTHER_LAUNCHER_UPDATING));
  return data;
}

}  // namespace

UpdateTurn take_update_turn() {
  static std::mutex turn;
  // The process's own turn first, so that its threads meet here and not at the folder's lock.
  std::unique_lock in_process(turn);
  return UpdateTurn{std::move(in_process), locked_data_folder()};
}

}  // namespace vq::update
