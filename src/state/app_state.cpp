// The application state of a run, its status snapshot in JSON and the status log.

#include "state/app_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "install/record.hpp"
#include "platform/json/json.hpp"
#include "product/constants.hpp"
#include "product/data_dir.hpp"

namespace vq::state {
namespace {

// The version of the running build; every read of the status reports it.
constexpr std::string_view BUILD_VERSION = "0.1.9";

}  // namespace

std::shared_ptr<AppState> make_app_state() {
  auto state = std::make_shared<AppState>();
  state->manifest_url = product::DEFAULT_MANIFEST_URL;
  StatusSnapshot initial;
  initial.launcher_version = product::LAUNCHER_VERSION;
  initial.build_version = BUILD_VERSION;
  // Reading version.txt is file work: done before the lock is taken.
  initial.installed_client_version = install::read_installed_version();
  *state->status.lock() = std::move(initial);
  return state;
}

StatusSnapshot status_snapshot(AppState& state) {
  StatusSnapshot snapshot;
  {
    auto status = state.status.lock();
    if (status.poisoned()) {
      snapshot.launcher_version = product::LAUNCHER_VERSION;
    } else {
      snapshot = *status;
    }
  }
  snapshot.build_version = BUILD_VERSION;
  snapshot.playable = install::installed_executable().ok();
  return snapshot;
}

std::string status_json(const StatusSnapshot& snapshot) {
  return json::write(json::object({
      {"launcher_version", json::string(snapshot.launcher_version)},
      {"build_version", json::string(snapshot.build_version)},
      {"manifest_version", json::optional_string(snapshot.manifest_version)},
      {"installed_client_version", json::optional_string(snapshot.installed_client_version)},
      {"last_check", json::optional_string(snapshot.last_check)},
      {"generated_at", json::optional_string(snapshot.generated_at)},
      {"playable", json::boolean(snapshot.playable)},
  }));
}

std::string get_status(AppState& state) {
  return status_json(status_snapshot(state));
}

std::string log_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + json::debug_quote(*value) + ")" : "None";
}

void append_status_log(AppState& state, const manifest::UpdateCheck& check) {
  const StatusSnapshot s = status_snapshot(state);
  std::string line = fmt::format(
      "launcher={} build={} manifest={} installed_client={} last_check={} generated={} launcher_update={} "
      "client_update={} target_launcher={} target_client={}\n",
      s.launcher_version, s.build_version, log_optional(s.manifest_version),
      log_optional(s.installed_client_version), log_optional(s.last_check), log_optional(s.generated_at),
      check.launcher_update_available, check.client_update_available,
      log_optional(check.target_launcher_version), log_optional(check.target_client_version));

  auto dir = product::data_dir();
  if (!dir) return;
  const std::filesystem::path path = *dir / "launcher.log";
  const UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log.valid()) return;
  // One write per line: with O_APPEND, lines of overlapping checks never interleave. The log is a
  // courtesy: a line that cannot be written is dropped.
  (void)write_all(log.get(), line);
}

}  // namespace vq::state
