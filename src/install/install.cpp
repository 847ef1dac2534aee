// Installing a verified client archive: staging, the executable check, backup, promotion and the
// install record.

#include "install/install.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "install/declared_path.hpp"
#include "install/extract.hpp"
#include "install/names.hpp"
#include "install/record.hpp"
#include "install/rename.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"

namespace vq::install {
namespace fs = std::filesystem;

Status install_client_archive(const fs::path& archive, std::string_view version,
                              std::string_view executable) {
  auto client = client_dir();
  if (!client) return client.failure();
  const fs::path parent = client->has_parent_path() ? client->parent_path() : *client;
  const pid_t pid = ::getpid();

  const fs::path staging = staging_folder(parent, pid);
  remove_tree(staging);
  if (auto made = with_context(create_dirs(staging), "create staging"); !made) return made;

  auto extracted =
      runtime::blocking<Status>([archive, staging] { return extract_archive(archive, staging); });
  if (!extracted) return fail(fmt::format("install task join: {}", extracted.error()));
  if (!*extracted) return extracted->failure();

  if (!present_program(staging, executable)) {
    if (auto hoisted = hoist_single_folder(staging, executable); !hoisted) return hoisted;
    if (!present_program(staging, executable)) {
      remove_tree(staging);
      return fail(fmt::format("zip missing declared executable '{}'", executable));
    }
  }

  const fs::path backup = backup_folder(parent, pid);
  remove_tree(backup);
  if (exists_following_links(*client)) {
    if (auto moved = with_context(rename_path(*client, backup), "backup current client"); !moved) {
      return moved;
    }
  }
  if (auto promoted = with_context(rename_path(staging, *client), "promote staging"); !promoted) {
    if (exists_following_links(backup)) (void)rename_path(backup, *client);
    return promoted;
  }

  // The old client stays in the backup folder until the new one is recorded. A crash before both
  // records are written leaves a client folder that cannot be played, and the start-up repair of the
  // next run then finds the old client there and moves it back. A failed write keeps the new client.
  Status recorded = write_version_file(version);
  if (recorded) {
    recorded = write_install_meta(
        {std::string(version), std::string(executable), std::string(product::PLATFORM_KEY), std::nullopt});
  }
  remove_tree(backup);
  return recorded;
}

}  // namespace vq::install
