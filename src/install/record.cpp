// The install record (install.json), the version file and the checks of the installed client.

#include "install/record.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "install/declared_path.hpp"
#include "install/names.hpp"
#include "platform/json/json.hpp"
#include "product/data_dir.hpp"

namespace vq::install {
namespace {

constexpr std::string_view NO_CLIENT = "no client installed — run an update first";

using FolderId = std::pair<dev_t, ino_t>;

// Depth first, in listing order. Only what the client folder itself holds is looked at: a symbolic
// link is an entry with a name of its own and is never entered, since it may lead anywhere on the
// disk. Every folder is still entered at most once (by device and inode), in case a mount shows one
// folder in two places. A folder that cannot be listed shows no name.
bool holds_backslash_name(const std::filesystem::path& folder, std::set<FolderId>& seen) {
  const auto names = list_folder(folder);
  if (!names) return false;
  for (const std::string& raw : *names) {
    if (utf8_lossy(raw).find('\\') != std::string::npos) return true;
    const std::filesystem::path child = folder / raw;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (holds_backslash_name(child, seen)) return true;
  }
  return false;
}

}  // namespace

Result<InstallMeta> parse_install_meta(std::string_view text) {
  InstallMeta meta;
  const json::TextField fields[] = {
      {"version", true, json::into(meta.version)},
      {"executable", true, json::into(meta.executable)},
      {"platform", true, json::into(meta.platform)},
      {"runtime_dir", false, json::into(meta.runtime_dir)},
  };
  const Status read = json::read_record_text(text, "InstallMeta", fields);
  if (!read) return read.failure();
  return meta;
}

Result<std::filesystem::path> client_dir() {
  auto data = product::data_dir();
  if (!data) return data.failure();
  std::filesystem::path dir = client_folder(*data);
  if (auto made = with_context(create_dirs(dir), "create client dir"); !made) return made.failure();
  return dir;
}

std::optional<std::string> read_installed_version() {
  auto dir = client_dir();
  if (!dir) return std::nullopt;
  return read_version_file(*dir);
}

std::optional<std::string> read_version_file(const std::filesystem::path& folder) {
  const auto content = read_whole_file(folder / "version.txt");
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  const std::string_view version = trim(*content);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::optional<InstallMeta> read_install_meta(const std::filesystem::path& folder) {
  const auto content = read_whole_file(folder / "install.json");
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  auto meta = parse_install_meta(*content);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

Result<std::filesystem::path> client_program(const std::filesystem::path& folder) {
  const auto meta = read_install_meta(folder);
  if (!meta) return fail(std::string(NO_CLIENT));
  if (auto program = present_program(folder, meta->executable)) return std::move(*program);
  // A declaration that leads out of the folder is reported where it was expected: inside.
  const auto declared = declared_path(folder, meta->executable);
  const std::string where = declared ? declared->string() : folder.string() + "/" + meta->executable;
  return fail(fmt::format("installed executable missing at {} (re-download required)", where));
}

Result<std::filesystem::path> installed_executable() {
  auto dir = client_dir();
  if (!dir) return fail(std::string(NO_CLIENT));
  return client_program(*dir);
}

Status write_version_file(const Folder& client, std::string_view version) {
  std::string content(version);
  content += '\n';
  // Replaced as a whole: a crash leaves the old record or the new one, never an empty file.
  return with_context(client.replace_file("version.txt", content, 0644), "write version");
}

std::string install_meta_json(const InstallMeta& meta) {
  return json::write_pretty(json::object({
      {"version", json::string(meta.version)},
      {"executable", json::string(meta.executable)},
      {"platform", json::string(meta.platform)},
      {"runtime_dir", json::optional_string(meta.runtime_dir)},
  }));
}

Status write_install_meta(const Folder& client, const InstallMeta& meta) {
  return with_context(client.replace_file("install.json", install_meta_json(meta), 0644),
                      "write install meta");
}

bool client_files_damaged() {
  auto dir = client_dir();
  return dir && client_files_damaged(*dir);
}

bool client_files_damaged(const std::filesystem::path& client) {
  std::set<FolderId> seen;
  struct stat st;
  if (::stat(client.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
  return holds_backslash_name(client, seen);
}

}  // namespace vq::install
