#pragma once
// The launcher's self-update through its installer.

#include <filesystem>

#include "lib/app_state.hpp"
#include "lib/result.hpp"
#include "platform/shell/shell.hpp"

namespace vq {

Result<std::filesystem::path> download_launcher_installer(AppState& state, shell::AppHandle& app);
// Command: null once the installer is started and the exit is requested.
Status apply_launcher_update(AppState& state, shell::AppHandle& app);

}  // namespace vq
