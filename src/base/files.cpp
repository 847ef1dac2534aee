// Small blocking file operations that answer the system's error number, the descriptor owner, the
// folder listing and the folder lock.

#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/os_error.hpp"

namespace vq {
namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status make_one(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int e = errno;
  if (e == EEXIST && is_dir(path)) return {};
  return os_failure(e);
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

Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return last_os_failure();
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

Status create_dirs(const std::filesystem::path& path) {
  const std::string& full = path.native();
  if (full.empty()) return os_failure(ENOENT);
  if (is_dir(full)) return {};
  // Create each prefix that ends before a separator, then the path itself.
  for (std::size_t i = 1; i < full.size(); ++i) {
    if (full[i] != '/' || full[i - 1] == '/') continue;
    const std::string prefix = full.substr(0, i);
    // Anything already there is left to the next step, whose mkdir then names the fault.
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (auto made = make_one(prefix); !made) return made;
  }
  std::string last = full;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  return make_one(last);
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
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string temp = (folder / ("." + path.filename().string() + ".new-XXXXXX")).string();
  // mkostemp creates the file for its owner only, which suits a file that holds a credential.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return last_os_failure();
  Status status = write_all(fd.get(), bytes);
  if (status && mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    status = last_os_failure();
  }
  if (status && ::fsync(fd.get()) != 0) status = last_os_failure();
  if (Status closed = fd.close(); !closed && status) status = std::move(closed);
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = last_os_failure();
  if (!status) {
    ::unlink(temp.c_str());  // Clean-up; a failure to remove is not reported.
    return status;
  }
  sync_folder(folder);  // the content already is durable
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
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

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder, bool wait) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_os_failure();
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  FolderLock lock;
  if (rc == 0) {
    lock.folder_ = std::move(fd);
    return lock;
  }
  const int e = errno;
  if (e == EWOULDBLOCK && !wait) return lock;
  return os_failure(e);
}

}  // namespace vq
