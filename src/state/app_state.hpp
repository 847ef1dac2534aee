#pragma once
// The one application state of a run, the status snapshot and the status log.

#include <memory>
#include <optional>
#include <string>

#include "manifest/manifest.hpp"
#include "platform/runtime/runtime.hpp"

namespace vq::state {

struct StatusSnapshot {
  std::string launcher_version;
  std::string build_version;
  std::optional<std::string> manifest_version;
  std::optional<std::string> installed_client_version;
  std::optional<std::string> last_check;
  std::optional<std::string> generated_at;
  bool playable = false;
};

struct AppState {
  std::string manifest_url;
  runtime::PoisonMutex<StatusSnapshot> status;
  runtime::PoisonMutex<std::optional<manifest::Manifest>> manifest;
};

// The state of a fresh start: the default manifest URL, the running versions, the installed client
// version from version.txt.
std::shared_ptr<AppState> make_app_state();

StatusSnapshot status_snapshot(AppState& state);
std::string status_json(const StatusSnapshot& snapshot);
// Command: never fails.
std::string get_status(AppState& state);
// One line in launcher.log after a successful check; every failure is swallowed.
void append_status_log(AppState& state, const manifest::UpdateCheck& check);
// The optional form of the log line: None or Some("…") with escapes.
std::string log_optional(const std::optional<std::string>& value);

}  // namespace vq::state
