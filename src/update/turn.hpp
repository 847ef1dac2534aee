#pragma once
// The turn that the updates of the client and of the launcher take.

#include <mutex>

#include "base/files.hpp"

namespace vq::update {

// The updates of the client and of the launcher take turns, within the process and across the
// processes that share the data folder: each holds its turn for its whole run, so that a second one
// waits until the first has ended and then runs its own steps. They share the downloads folder and the
// folders of an installation, which one run at a time keeps consistent, so no update runs without its
// turn. Nothing else waits for a turn.
struct UpdateTurn {
  std::unique_lock<std::mutex> in_process;
  FolderLock across_processes;

  // Holds the turn until the process ends.
  void keep_until_exit() {
    (void)in_process.release();
    across_processes.keep_until_exit();
  }
};
// Fails, before anything is changed, when the data folder cannot be locked.
Result<UpdateTurn> take_update_turn();

}  // namespace vq::update
