#pragma once
// The installed client's record (version.txt, install.json) and the checks of the installed client.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::install {

struct InstallMeta {
  std::string version;
  std::string executable;
  std::string platform;
  std::optional<std::string> runtime_dir;
};

// The client folder of the data folder (install/names.hpp), created on use; "create client dir: {}".
Result<std::filesystem::path> client_dir();
// The trimmed content of the client folder's version.txt; absent when missing, unreadable or empty.
std::optional<std::string> read_installed_version();
// The same for the version.txt of any folder, which is not created when missing.
std::optional<std::string> read_version_file(const std::filesystem::path& folder);
// The install record of any folder: its install.json, read, checked for UTF-8 and parsed; absent when
// any of these fails.
std::optional<InstallMeta> read_install_meta(const std::filesystem::path& folder);
// The program of the client that a folder holds, when its install record reads and the program it
// declares is there: the one test of a playable client, for the client folder and for a backup
// alike. Else "no client installed — run an update first" (no record) or "installed executable
// missing at {} (re-download required)".
Result<std::filesystem::path> client_program(const std::filesystem::path& folder);
// The client program of the client folder; a client folder that cannot be made has no client.
Result<std::filesystem::path> installed_executable();
// The record files of a client folder, held: "write version: {}", "write install meta: {}".
Status write_version_file(const Folder& client, std::string_view version);
Status write_install_meta(const Folder& client, const InstallMeta& meta);
std::string install_meta_json(const InstallMeta& meta);
// Reads the text of install.json.
Result<InstallMeta> parse_install_meta(std::string_view text);
// Whether an entry anywhere below the client folder has a backslash in its name. Symbolic links are
// entries of their own and are never entered.
bool client_files_damaged();
// The same for the client folder at `client`.
bool client_files_damaged(const std::filesystem::path& client);

}  // namespace vq::install
