// The start-up repair: the staging and backup folders of ended processes moved back or removed.

#include "install/repair.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/version.hpp"
#include "install/names.hpp"
#include "install/record.hpp"
#include "install/rename.hpp"
#include "product/data_dir.hpp"

namespace vq::install {
namespace {

namespace fs = std::filesystem;

struct Leftover {
  fs::path path;
  bool backup = false;
};

// The process id that a folder name of an installation carries after `prefix`, or nothing when the
// name is not of that form.
std::optional<pid_t> named_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A process that exists but belongs to someone else still runs. This process has made no folder yet
// when the repair runs, so a folder that names it was left by an earlier process with the same id.
bool is_running(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// When the install record was last written; the newest record marks the client installed last.
std::optional<struct timespec> record_time(const fs::path& folder) {
  struct stat st;
  if (::stat((folder / "install.json").c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::vector<Leftover> leftovers_of_ended_processes(const fs::path& data) {
  std::vector<Leftover> found;
  // A data folder that cannot be listed shows no leftovers, and stays as it is.
  const auto names = list_folder(data);
  if (!names) return found;
  for (const std::string& name : *names) {
    const auto staging = named_pid(name, STAGING_PREFIX);
    const auto backup = named_pid(name, BACKUP_PREFIX);
    const auto pid = staging ? staging : backup;
    if (!pid || is_running(*pid)) continue;
    found.push_back({data / name, backup.has_value()});
  }
  return found;
}

// Puts `backup` in the client folder's place. The unplayable client folder is first renamed out of the
// way under this process's staging name and only then removed, so that a crash at any step leaves
// either the old state or the repaired one, with at most a leftover that the next start removes.
bool move_back(const fs::path& backup, const fs::path& client, const fs::path& data) {
  const fs::path discarded = staging_folder(data, ::getpid());
  remove_tree(discarded);
  std::error_code ec;
  const bool client_there = fs::exists(fs::symlink_status(client, ec));
  if (client_there && !system_rename(client, discarded).ok()) return false;
  if (!system_rename(backup, client).ok()) {
    if (client_there) (void)system_rename(discarded, client);
    return false;
  }
  remove_tree(discarded);
  return true;
}

// A run killed after the installation but before it removed the verified archive leaves it behind for
// good: the next start finds the client current and never reaches the removal. A partial file, or an
// archive of another version, may still be resumed or installed, and stays.
void remove_installed_archive(const fs::path& data) {
  const auto version = read_version_file(client_folder(data));
  if (!version || splits_file_name(*version)) return;
  std::error_code ec;
  fs::remove(client_archive_path(data, *version), ec);
}

// A backup is put back only when the client folder holds no playable client and the backup does, by
// the same test that the status applies to the client folder.
void restore_or_remove(const fs::path& data, std::vector<Leftover> leftovers) {
  const fs::path client = client_folder(data);
  if (!client_program(client).ok()) {
    const Leftover* best = nullptr;
    std::optional<struct timespec> best_time;
    for (const auto& l : leftovers) {
      if (!l.backup || !client_program(l.path).ok()) continue;
      const auto time = record_time(l.path);
      if (!best || (time && (!best_time || later(*time, *best_time)))) {
        best = &l;
        best_time = time;
      }
    }
    if (best && move_back(best->path, client, data)) {
      std::erase_if(leftovers, [&](const Leftover& l) { return l.path == best->path; });
    }
  }
  for (const auto& l : leftovers) remove_tree(l.path);
}

// Earlier versions took the update turn through a lock file in the data folder. The file is removed;
// a link in its place is removed itself, never followed, and anything else there is not ours.
void remove_old_lock_file(const fs::path& data) {
  const fs::path old_lock = data / "update.lock";
  struct stat st;
  if (::lstat(old_lock.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(old_lock.c_str());
}

}  // namespace

void repair_interrupted_installations() {
  auto data = product::data_dir();
  if (!data) return;
  // Another launcher on this data folder is updating: what lies there now is its work in progress,
  // and the next start repairs whatever that run leaves. A data folder that cannot be opened cannot
  // be listed either, and stays as it is. On a file system that cannot lock at all, updates go on
  // under each launcher's own turn, and so does the repair.
  const auto held = Folder::open(*data);
  if (!held) return;
  if (const auto locked = held->lock(false);
      locked ? !*locked : !Folder::locks_unsupported(locked.failure())) {
    return;
  }
  remove_old_lock_file(*data);
  if (auto leftovers = leftovers_of_ended_processes(*data); !leftovers.empty()) {
    restore_or_remove(*data, std::move(leftovers));
  }
  remove_installed_archive(*data);
}

}  // namespace vq::install
