#pragma once
// The client update: the manifest's client payload downloaded, verified and installed.

#include "base/result.hpp"
#include "platform/command/command.hpp"
#include "state/app_state.hpp"

namespace vq::update {

// Command: null on success. Runs in its update turn.
Status download_client(state::AppState& state, command::AppHandle& app);

}  // namespace vq::update
