#pragma once
// The client update: the manifest's client payload downloaded, verified and installed.

#include <mutex>

#include "base/result.hpp"
#include "platform/shell/command.hpp"
#include "state/app_state.hpp"

namespace vq {

// The updates of the client and of the launcher take turns within the process: each holds its turn
// for its whole run, so that a second one waits until the first has ended and then runs its own steps.
// They share the downloads folder and the folders of an installation, which one run at a time keeps
// consistent. Nothing else waits for a turn.
std::unique_lock<std::mutex> take_update_turn();

Status update_client(shell::AppHandle& app, AppState& state);
// Command: null on success. Runs in its update turn.
Status download_client(shell::AppHandle& app, AppState& state);

}  // namespace vq
