// Installing a verified client archive: staging, the executable check, hoisting, backup, promotion and
// the install record.

#include "install/install.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "base/os_error.hpp"
#include "install/declared_path.hpp"
#include "install/extract.hpp"
#include "install/names.hpp"
#include "install/record.hpp"
#include "install/rename.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"

namespace vq::install {
namespace {

// Whether the declared program is inside the folder, links followed (a folder counts as present).
bool holds_program(const Folder& folder, std::string_view executable) {
  const auto declared = declared_path({}, executable);
  if (!declared) return false;
  return folder.exists_following_links(declared->empty() ? "." : declared->native());
}

// Unpacks the archive into a fresh staging folder of this process, held, and makes sure the declared
// program is there.
Result<Folder> unpack(const Folder& data, UniqueFd archive, const std::string& name,
                      std::string_view executable) {
  data.remove_tree(name);
  if (auto made = with_context(data.make_folders(name), "create staging"); !made) return made.failure();
  auto staging = with_context(data.open_folder(name), "create staging");
  if (!staging) return staging;

  auto extracted = runtime::blocking<Status>(
      [&archive, &staging] { return extract_archive(std::move(archive), *staging); });
  if (!extracted) return with_context(extracted.failure(), "install task join");
  if (!*extracted) return extracted->failure();

  if (!holds_program(*staging, executable)) {
    if (auto hoisted = hoist_single_folder(*staging, executable); !hoisted) return hoisted.failure();
    if (!holds_program(*staging, executable)) {
      data.remove_tree(name);
      return fail(fmt::format("zip missing declared executable '{}'", executable));
    }
  }
  return staging;
}

}  // namespace

Status hoist_single_folder(const Folder& staging, std::string_view executable) {
  const auto names = staging.list();
  if (!names) return names.failure();
  if (names->size() != 1) return {};
  const std::string& top = names->front();
  const auto folder = staging.open_folder(top);
  if (!folder || !holds_program(*folder, executable)) return {};

  // The names are listed first and moved afterwards, in listing order, so that the moves cannot
  // disturb the listing.
  const auto inner_names = folder->list();
  if (!inner_names) return inner_names.failure();
  for (const auto& name : *inner_names) {
    if (auto moved =
            with_context(rename_entry(*folder, name, staging, name), "hoist {}", (*folder / name).string());
        !moved) {
      return moved;
    }
  }
  staging.remove_tree(top);  // empty by now
  return {};
}

// The renames below move whole folders within the data folder and are not synced one by one: a crash
// after any of them leaves a staging or backup folder of an ended process, which the start-up repair
// of the next run puts right (it moves a playable backup back, or removes it), and the records are
// written, and their folder synced, only once the new client is in place.
Status install_client_archive(const Folder& data, UniqueFd archive, std::string_view version,
                              std::string_view executable) {
  if (auto made = with_context(data.make_folders(CLIENT_FOLDER), "create client dir"); !made) return made;
  const pid_t pid = ::getpid();
  const std::string staged = staging_name(pid);
  auto staging = unpack(data, std::move(archive), staged, executable);
  if (!staging) return staging.failure();

  const std::string backup = backup_name(pid);
  data.remove_tree(backup);
  if (data.exists_following_links(CLIENT_FOLDER)) {
    if (auto moved = with_context(rename_entry(data, CLIENT_FOLDER, data, backup), "backup current client");
        !moved) {
      return moved;
    }
  }
  if (auto promoted = with_context(rename_entry(data, staged, data, CLIENT_FOLDER), "promote staging");
      !promoted) {
    if (data.exists_following_links(backup)) (void)rename_entry(data, backup, data, CLIENT_FOLDER);
    return promoted;
  }

  // The staging folder held is the client folder now. The old client stays in the backup folder until
  // the new one is recorded. A crash before both records are written leaves a client folder that
  // cannot be played, and the start-up repair of the next run then finds the old client there and
  // moves it back. A failed write keeps the new client.
  const Folder& client = *staging;
  Status recorded = write_version_file(client, version);
  if (recorded) {
    recorded = write_install_meta(client, {std::string(version), std::string(executable),
                                           std::string(product::PLATFORM_KEY), std::nullopt});
  }
  data.remove_tree(backup);
  return recorded;
}

}  // namespace vq::install
