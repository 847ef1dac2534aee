#pragma once
// The turn that the updates of the client and of the launcher take, and the data folder they hold.

#include <mutex>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::update {

inline constexpr std::string_view ANOTHER_LAUNCHER_UPDATING =
    "another launcher is updating the game — press PLAY again when it has finished";

// The updates of the client and of the launcher take turns, within the process and across the
// processes that share the data folder, so that one run at a time works in the downloads folder and
// the folders of an installation. Within the process a second update waits for the first to end and
// then runs its own steps; across processes the turn is a lock on the data folder itself, tried
// without waiting, since a player kept waiting without a word by another launcher would think this
// one hung.
//
// An update works in the data folder it holds here, through `data`, and never by the folder's name
// again: a data folder moved or replaced while it runs can neither lead two launchers into one file
// nor make it install a file it did not verify. When the turn could not be had, `data` holds why;
// the update answers it only where it would first change something, so that every answer before
// that point is the one it always gives.
struct UpdateTurn {
  std::unique_lock<std::mutex> in_process;
  Result<Folder> data = fail("no data folder");

  // Holds the turn until the process ends.
  void keep_until_exit() {
    (void)in_process.release();
    if (data) data->keep_until_exit();
  }
};

// Waits for the process's own turn, then opens the data folder and tries its lock. The data folder's
// failure is data_dir's text; one that cannot be opened or locked reads "lock data dir {folder}:
// {system message}", and one that another launcher holds ANOTHER_LAUNCHER_UPDATING. A file system
// that cannot lock at all leaves the process's own turn as the whole turn.
UpdateTurn take_update_turn();

}  // namespace vq::update
