#pragma once
// The installed client: the install record, the installed-client checks, archive extraction and the
// installation through staging, backup and promotion, and the start-up repair of an interrupted one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vq {

struct InstallMeta {
  std::string version;
  std::string executable;
  std::string platform;
  std::optional<std::string> runtime_dir;
};

// The data folder plus "client", created on use; "create client dir: {}".
Result<std::filesystem::path> client_dir();
// The trimmed content of version.txt; absent when missing, unreadable or empty.
std::optional<std::string> read_installed_version();
// The installed program's path, or "no client installed — run an update first" /
// "installed executable missing at {} (re-download required)".
Result<std::filesystem::path> installed_executable();
Status write_version_file(std::string_view version);
Status write_install_meta(const InstallMeta& meta);
std::string install_meta_json(const InstallMeta& meta);
// Reads the text of install.json.
Result<InstallMeta> parse_install_meta(std::string_view text);
// Whether an entry anywhere below the client folder has a backslash in its name.
bool client_files_damaged();

// The plain components an archive entry name stands for, or nothing when the entry is to be skipped:
// an empty name, or one with a ".." component or a drive designator, which could lead out of the
// staging folder.
std::optional<std::vector<std::string>> archive_entry_components(std::string name);
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);
Status hoist_single_folder(const std::filesystem::path& staging, std::string_view executable);
Status install_client_archive(const std::filesystem::path& archive, std::string_view version,
                              std::string_view executable);

// Runs at start-up, before any command: an installation cut short by a crash or a forced end leaves
// its staging and backup folders ("client.staging-{pid}", "client.backup-{pid}") behind, and possibly
// the old client in the backup folder only. For the folders whose process id names no running process:
// when the client folder is missing or cannot be played and one of those backup folders holds a
// playable client, that folder becomes the client folder again (the one recorded last, when several
// do); every other one is removed. Folders of running processes are left alone. Nothing it cannot
// repair is reported; it stays as it was.
void repair_interrupted_installations();

}  // namespace vq
