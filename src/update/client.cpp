// The client update: the manifest's client payload downloaded, verified and installed in its turn.

#include "update/client.hpp"

#include <fmt/format.h>

#include <system_error>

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
namespace fs = std::filesystem;
namespace {

// Records the manifest's client version as the installed one. A poisoned lock only costs this update.
void record_installed_version(state::AppState& state, const std::string& version) {
  auto status = state.status.lock();
  if (status.poisoned()) return;
  status->manifest_version = version;
  status->installed_client_version = version;
}

// The update itself, which assumes the caller's turn.
Status update_client(state::AppState& state, command::AppHandle& app) {
  const bool installed_before = install::installed_executable().ok();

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

  const auto installed_version = install::read_installed_version();
  const bool damaged = install::client_files_damaged();
  // A current version.txt proves nothing on its own: a crash while install.json was written, or a
  // deleted program, leaves a client that cannot start. Such a client is installed again rather than
  // reported current, or no PLAY could repair it until a newer release came out.
  if (installed_before && !damaged && !manifest::is_newer_version(version, installed_version)) {
    download::emit_download_progress(app, download::DownloadProgress{100, payload.size, payload.size});
    record_installed_version(state, version);
    return {};
  }

  if (auto usable = manifest::check_version_names_file(version); !usable) return usable;
  auto downloads = download::downloads_dir();
  if (!downloads) return downloads.failure();
  // The downloads folder stands in the data folder, from which the archive's place is named.
  const fs::path archive = install::client_archive_path(downloads->parent_path(), version);
  fs::path partial = archive;
  partial += ".partial";

  if (auto downloaded = download::download_payload(app, payload.url, partial, payload.size, payload.sha256,
                                                   download::DOWNLOAD_EVENT);
      !downloaded) {
    return downloaded;
  }
  std::error_code ec;
  fs::rename(partial, archive, ec);
  if (auto finalized = os_status(ec, "finalize download"); !finalized) return finalized;

  // A failed installation keeps the archive; the next call downloads it afresh and replaces it.
  if (auto installed = install::install_client_archive(archive, version, payload.executable); !installed)
    return installed;
  fs::remove(archive, ec);

  record_installed_version(state, version);
  return {};
}

}  // namespace

Status download_client(state::AppState& state, command::AppHandle& app) {
  const auto turn = take_update_turn();
  if (!turn) return turn.failure();
  return update_client(state, app);
}

}  // namespace vq::update
