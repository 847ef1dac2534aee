#pragma once
// The launcher's self-update through its installer.

#include <filesystem>

#include "base/result.hpp"
#include "platform/command/command.hpp"
#include "state/app_state.hpp"

namespace vq::update {

Result<std::filesystem::path> download_launcher_installer(state::AppState& state, command::AppHandle& app);
// Command: null once the installer is started and the exit is requested. Runs in its update turn
// (see take_update_turn), which it keeps once the exit is requested.
Status apply_launcher_update(state::AppState& state, command::AppHandle& app);

}  // namespace vq::update
