// The launcher's self-update: its installer downloaded, verified and started, then the program ends.

#include "update/launcher.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/os_error.hpp"
#include "download/download.hpp"
#include "manifest/manifest.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"
#include "update/check.hpp"
#include "update/turn.hpp"

namespace vq::update {
namespace fs = std::filesystem;

Result<fs::path> download_launcher_installer(state::AppState& state, command::AppHandle& app) {
  auto manifest = cached_or_fetch_manifest(state);
  if (!manifest) return manifest.failure();

  const auto found = manifest->launcher.platforms.find(std::string(product::PLATFORM_KEY));
  if (found == manifest->launcher.platforms.end()) {
    return fail(fmt::format("manifest has no launcher payload for platform '{}'", product::PLATFORM_KEY));
  }
  const manifest::PlatformPayload& payload = found->second;
  const std::string& version = manifest->launcher.version;
  if (!manifest::is_newer_version(version, std::string(product::LAUNCHER_VERSION))) {
    (void)download::emit_progress(app, download::LAUNCHER_UPDATE_EVENT,
                                  download::DownloadProgress{100, payload.size, payload.size});
    return fail("launcher is already up to date");
  }

  if (auto usable = manifest::check_version_names_file(version); !usable) return usable.failure();
  auto downloads = download::downloads_dir();
  if (!downloads) return downloads.failure();
  const std::string name = fmt::format("launcher-{}-{}-setup.{}", product::PLATFORM_KEY, version, "exe");
  const fs::path finished = *downloads / name;
  const fs::path partial = *downloads / (name + ".partial");

  if (auto downloaded = download::download_payload(app, payload.url, partial, payload.size, payload.sha256,
                                                   download::LAUNCHER_UPDATE_EVENT);
      !downloaded) {
    return downloaded.failure();
  }

  // An installer left by an earlier run is never reused: the fresh download replaces it.
  auto renamed = runtime::blocking<Status>([&] {
    std::error_code ec;
    fs::remove(finished, ec);
    ec.clear();
    fs::rename(partial, finished, ec);
    return os_status(ec, "finalize launcher download");
  });
  if (!renamed) return renamed.failure();
  if (!*renamed) return renamed->failure();
  return finished;
}

Status apply_launcher_update(state::AppState& state, command::AppHandle& app) {
  auto turn = take_update_turn();
  if (!turn) return turn.failure();
  auto installer = download_launcher_installer(state, app);
  if (!installer) return installer.failure();

  if (auto started = process::start(*installer, {"/S"}); !started) {
    return fail(fmt::format("failed to start installer: {}", started.error()));
  }

  // The installer replaces the program, so the program ends now. When the shell cannot take the
  // request, the process ends here after the shell's clean-up, without a reply.
  if (!app.request_exit(0)) {
    app.cleanup_before_exit();
    std::fflush(nullptr);
    ::_exit(0);
  }
  // The program is about to end; a client update waiting for its turn must not start a swap that the
  // exit would cut short, so the turn is kept until the process ends.
  turn->keep_until_exit();
  return {};
}

}  // namespace vq::update
