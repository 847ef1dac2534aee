#pragma once
// The launcher's self-update through its installer.

#include <filesystem>

#include "base/files.hpp"
#include "base/result.hpp"
#include "platform/command/command.hpp"
#include "state/app_state.hpp"
#include "update/turn.hpp"

namespace vq::update {

// The finished installer: where it is, and which file that is, so that nothing else is started.
struct Installer {
  std::filesystem::path path;
  FileId verified;
};

// Downloads and verifies the installer in the data folder that `turn` holds.
Result<Installer> download_launcher_installer(state::AppState& state, command::AppHandle& app,
                                              const UpdateTurn& turn);
// Command: null once the installer is started and the exit is requested. Runs in its update turn
// (see take_update_turn), which it keeps once the exit is requested.
Status apply_launcher_update(state::AppState& state, command::AppHandle& app);

}  // namespace vq::update
