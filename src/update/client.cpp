// The client update: the manifest's client payload downloaded, verified and installed in its turn.

#include "update/client.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/os_error.hpp"
#include "download/download.hpp"
#include "install/install.hpp"
#include "install/names.hpp"
#include "install/record.hpp"
#include "manifest/manifest.hpp"
#include "product/constants.hpp"
#include "update/check.hpp"
#include "update/turn.hpp"

namespace vq::update {
namespace {

// Records the manifest's client version as the installed one. A poisoned lock only costs this update.
void record_installed_version(state::AppState& state, const std::string& version) {
  auto status = state.status.lock();
  if (status.poisoned()) return;
  status->manifest_version = version;
  status->installed_client_version = version;
}

// Downloads, verifies and installs the payload in the data folder that the turn holds.
Status download_and_install(command::AppHandle& app, const Folder& data,
                            const manifest::ClientPayload& payload, const std::string& version) {
  auto downloads = download::downloads_dir(data);
  if (!downloads) return downloads.failure();
  const std::string archive = install::client_archive_name(version);
  const std::string partial = download::partial_name(archive);

  auto verified = download::download_payload(app, payload.url, *downloads, partial, payload.size,
                                             payload.sha256, download::DOWNLOAD_EVENT);
  if (!verified) return verified.failure();
  if (auto finalized = with_context(download::finalize_download(*downloads, partial, archive, *verified),
                                    "finalize download");
      !finalized) {
    return finalized.failure();
  }
  // The file installed is the one verified, open since its check. A failed installation keeps the
  // archive; the next call downloads it afresh and replaces it.
  if (auto installed =
          install::install_client_archive(data, std::move(*verified), version, payload.executable);
      !installed) {
    return installed;
  }
  (void)downloads->remove_file(archive);
  return {};
}

// The installed client as the checks before an update see it: in the data folder that the turn holds,
// or, where the turn could not be had, at the data folder's name, as every other command sees it.
class InstalledClient {
 public:
  explicit InstalledClient(const UpdateTurn& turn) {
    // The client folder is made on use, as client_dir makes it, but inside the folder held.
    if (turn.data && turn.data->make_folders(install::CLIENT_FOLDER)) {
      held_ = turn.data->path_through() / install::CLIENT_FOLDER;
    }
  }
  bool playable() const {
    return held_ ? install::client_program(*held_).ok() : install::installed_executable().ok();
  }
  std::optional<std::string> version() const {
    return held_ ? install::read_version_file(*held_) : install::read_installed_version();
  }
  bool damaged() const {
    return held_ ? install::client_files_damaged(*held_) : install::client_files_damaged();
  }

 private:
  std::optional<std::filesystem::path> held_;
};

// The update itself, in the turn it was given.
Status update_client(state::AppState& state, command::AppHandle& app, const UpdateTurn& turn) {
  const InstalledClient installed(turn);
  const bool installed_before = installed.playable();

  auto manifest = cached_or_fetch_manifest(state);
  if (!manifest) {
    if (!installed_before) return manifest.failure();
    // Without a manifest the installed client can still be played offline.
    download::emit_download_progress(app, download::DownloadProgress{100, 0, 0});
    return {};
  }
  auto found = client_payload(*manifest);
  if (!found) return found.failure();
  const manifest::ClientPayload& payload = **found;
  const std::string& version = manifest->client.version;

  const auto installed_version = installed.version();
  const bool damaged = installed.damaged();
  // A current version.txt proves nothing on its own: a crash while install.json was written, or a
  // deleted program, leaves a client that cannot start. Such a client is installed again rather than
  // reported current, or no PLAY could repair it until a newer release came out.
  if (installed_before && !damaged && !manifest::is_newer_version(version, installed_version)) {
    download::emit_download_progress(app, download::DownloadProgress{100, payload.size, payload.size});
    record_installed_version(state, version);
    return {};
  }

  if (auto usable = manifest::check_version_names_file(version); !usable) return usable;
  // The first change is here: without its turn the update goes no further.
  if (!turn.data) return turn.data.failure();
  if (auto done = download_and_install(app, *turn.data, payload, version); !done) return done;
  record_installed_version(state, version);
  return {};
}

}  // namespace

Status download_client(state::AppState& state, command::AppHandle& app) {
  const UpdateTurn turn = take_update_turn();
  return update_client(state, app, turn);
}

}  // namespace vq::update
