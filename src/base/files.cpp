// Small blocking file operations that answer the system's error number, the descriptor owner, the
// folder listing and the held folder with its lock.

#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include "base/os_error.hpp"

namespace vq {
namespace {

bool is_dir_at(int dirfd, const std::string& path) {
  struct stat st;
  return ::fstatat(dirfd, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Status make_one_at(int dirfd, const std::string& path) {
  if (::mkdirat(dirfd, path.c_str(), 0777) == 0) return {};
  const int e = errno;
  if (e == EEXIST && is_dir_at(dirfd, path)) return {};
  return os_failure(e);
}

// `mkdir -p` relative to a folder (AT_FDCWD: the current one), answering as create_dirs says.
Status create_dirs_at(int dirfd, const std::string& full) {
  if (full.empty()) return os_failure(ENOENT);
  if (is_dir_at(dirfd, full)) return {};
  // Create each prefix that ends before a separator, then the path itself.
  for (std::size_t i = 1; i < full.size(); ++i) {
    if (full[i] != '/' || full[i - 1] == '/') continue;
    const std::string prefix = full.substr(0, i);
    // Anything already there is left to the next step, whose mkdir then names the fault.
    struct stat st;
    if (::fstatat(dirfd, prefix.c_str(), &st, 0) == 0) continue;
    if (auto made = make_one_at(dirfd, prefix); !made) return made;
  }
  std::string last = full;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  return make_one_at(dirfd, last);
}

// The names of an open folder. The listing reads through an open folder of its own, so that listings
// of one folder on several threads never share a position, and the folder's own descriptor stays open.
Result<std::vector<std::string>> names_of(int folder) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return last_os_failure();
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(own), &::closedir);
  if (!listing) {
    const Failure failure = last_os_failure();
    ::close(own);
    return failure;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir tells the end from a failure only by errno.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return last_os_failure();
  return names;
}

void remove_tree_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return;
  }
  const UniqueFd folder(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.valid()) {
    if (const auto names = names_of(folder.get())) {
      for (const std::string& inner : *names) remove_tree_at(folder.get(), inner);
    }
  }
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// A name for a temporary file that no other writer picks: the process, a count and a random part.
std::string temporary_name(std::string_view name) {
  static std::atomic<unsigned> count{0};
  thread_local std::mt19937 random{std::random_device{}()};
  return fmt::format(".{}.new-{}-{}-{:08x}", name, ::getpid(), count++, random());
}

// Replaces the file `name` in `folder` (a path, "" for `dirfd` itself) below `dirfd` (AT_FDCWD: the
// current folder) as replace_whole_file says, short of syncing the folder.
Status replace_at(int dirfd, const std::string& folder, const std::string& name, std::string_view bytes,
                  unsigned mode) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  std::string temp;
  int fd = -1;
  // A file of the temporary name that stands there already is never taken over.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = prefix + temporary_name(name);
    // Created for its owner only, which suits a file that holds a credential.
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return last_os_failure();
  UniqueFd file(fd);
  Status status = write_all(file.get(), bytes);
  if (status && mode != 0600 && ::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) {
    status = last_os_failure();
  }
  if (status && ::fsync(file.get()) != 0) status = last_os_failure();
  if (Status closed = file.close(); !closed && status) status = std::move(closed);
  if (status && ::renameat(dirfd, temp.c_str(), dirfd, (prefix + name).c_str()) != 0) {
    status = last_os_failure();
  }
  if (!status) ::unlinkat(dirfd, temp.c_str(), 0);  // Clean-up; a failure to remove is not reported.
  return status;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
  const int fd = release();
  // A close that fails has still released the descriptor, so it is never closed again.
  if (fd >= 0 && ::close(fd) != 0) return last_os_failure();
  return {};
}

Result<UniqueFd> UniqueFd::duplicate() const {
  UniqueFd copy(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return last_os_failure();
  return copy;
}

Result<FileId> file_id(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return last_os_failure();
  return file_id(st);
}

Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder) {
  auto opened = Folder::open(folder);
  if (!opened) return opened.failure();
  return opened->list();
}

Status create_dirs(const std::filesystem::path& path) {
  return create_dirs_at(AT_FDCWD, path.native());
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    // A write that takes nothing would loop for ever.
    if (n == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status replace_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::string folder = path.has_parent_path() ? path.parent_path().native() : ".";
  // By path, so that a folder its user may write and enter but not list serves too.
  if (auto replaced = replace_at(AT_FDCWD, folder, path.filename().native(), bytes, mode); !replaced) {
    return replaced;
  }
  sync_folder(folder);  // the content already is durable
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  if (const auto held = Folder::open(folder)) held->sync();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_os_failure();
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Result<Folder> Folder::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_os_failure();
  return Folder(std::move(fd), path);
}

std::filesystem::path Folder::path_through() const {
  return fmt::format("/proc/self/fd/{}", fd_.get());
}

Result<UniqueFd> Folder::open_file(std::string_view name, int flags, unsigned mode) const {
  UniqueFd fd(::openat(fd_.get(), std::string(name).c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return last_os_failure();
  return fd;
}

Result<Folder> Folder::open_folder(std::string_view name) const {
  auto fd = open_file(name, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.failure();
  return Folder(std::move(*fd), *this / name);
}

Status Folder::make_folders(std::string_view name) const {
  return create_dirs_at(fd_.get(), std::string(name));
}

Status Folder::rename(std::string_view name, const Folder& to, std::string_view to_name) const {
  if (::renameat(fd_.get(), std::string(name).c_str(), to.fd(), std::string(to_name).c_str()) != 0) {
    return last_os_failure();
  }
  return {};
}

Status Folder::remove_file(std::string_view name) const {
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return last_os_failure();
  return {};
}

void Folder::remove_tree(std::string_view name) const {
  remove_tree_at(fd_.get(), std::string(name));
}

Result<struct ::stat> Folder::stat(std::string_view name) const {
  struct ::stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return last_os_failure();
  return st;
}

bool Folder::exists_following_links(std::string_view name) const {
  struct ::stat st;
  return ::fstatat(fd_.get(), std::string(name).c_str(), &st, 0) == 0;
}

Result<std::vector<std::string>> Folder::list() const {
  return names_of(fd_.get());
}

Status Folder::replace_file(std::string_view name, std::string_view bytes, unsigned mode) const {
  if (auto replaced = replace_at(fd_.get(), "", std::string(name), bytes, mode); !replaced) return replaced;
  sync();  // the content already is durable
  return {};
}

void Folder::sync() const {
  if (fd_.valid()) ::fsync(fd_.get());
}

bool Folder::locks_unsupported(const Failure& failure) {
  return failure.os_error == ENOLCK || failure.os_error == EOPNOTSUPP;
}

Result<bool> Folder::lock(bool wait) const {
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  const int e = errno;
  if (e == EWOULDBLOCK && !wait) return false;
  return os_failure(e);
}

}  // namespace vq
