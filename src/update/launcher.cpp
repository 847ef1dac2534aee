// The launcher's self-update: its installer downloaded, verified and started, then the program ends.

#include "update/launcher.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/os_error.hpp"
#include "download/download.hpp"
#include "manifest/manifest.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"
#include "update/check.hpp"
#include "update/turn.hpp"

namespace vq::update {

namespace {

// Gives the verified download its final name, replacing an installer left by an earlier run, which is
// never reused, and tells which file now bears it.
Result<Installer> finalize(const Folder& downloads, const std::string& partial, const std::string& finished,
                           const UniqueFd& verified) {
  auto renamed = runtime::blocking<Result<FileId>>([&] {
    (void)downloads.remove_file(finished);
    return with_context(download::finalize_download(downloads, partial, finished, verified),
                        "finalize launcher download");
  });
  if (!renamed) return renamed.failure();
  if (!*renamed) return renamed->failure();
  return Installer{downloads / finished, **renamed};
}

// The installer is started by its path, the one form in which a program is started; the file found
// there must be the one that was verified, which a data folder moved or replaced meanwhile is not.
Status check_still_verified(const Installer& installer) {
  struct stat st {};
  if (::stat(installer.path.c_str(), &st) != 0) return last_os_failure();
  if (file_id(st) != installer.verified) {
    return fail(fmt::format("{} is no longer the verified download", installer.path.string()));
  }
  return {};
}

}  // namespace

Result<Installer> download_launcher_installer(state::AppState& state, command::AppHandle& app,
                                              const UpdateTurn& turn) {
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
  // The first change is here: without its turn the update goes no further.
  if (!turn.data) return turn.data.failure();
  auto downloads = download::downloads_dir(*turn.data);
  if (!downloads) return downloads.failure();
  const std::string finished = fmt::format("launcher-{}-{}-setup.{}", product::PLATFORM_KEY, version, "exe");
  const std::string partial = download::partial_name(finished);

  auto verified = download::download_payload(app, payload.url, *downloads, partial, payload.size,
                                             payload.sha256, download::LAUNCHER_UPDATE_EVENT);
  if (!verified) return verified.failure();
  // The descriptor, open for writing, closes when this returns: a program still open for writing
  // could not be started.
  return finalize(*downloads, partial, finished, *verified);
}

Status apply_launcher_update(state::AppState& state, command::AppHandle& app) {
  auto turn = take_update_turn();
  auto installer = download_launcher_installer(state, app, turn);
  if (!installer) return installer.failure();

  if (auto started = check_still_verified(*installer); !started) {
    return with_context(started.failure(), "failed to start installer");
  }
  if (auto started = process::start(installer->path, {"/S"}); !started) {
    return with_context(started.failure(), "failed to start installer");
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
  turn.keep_until_exit();
  return {};
}

}  // namespace vq::update
