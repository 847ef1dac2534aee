#pragma once
// Small blocking file operations. A failure is the system's own, "{message} (os error N)" with the
// number N kept (Failure::os_error); a caller puts what it was doing before it (with_context,
// base/os_error.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vq {

// The one owner of an open file descriptor: it closes the descriptor once, when it goes, unless the
// descriptor was closed or given up before. It moves but is never copied, so no descriptor is closed
// twice or left open on an early return.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `fd`; a negative one (a failed open) owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up unclosed, to an owner of another kind; the object then owns nothing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now. A file that was written may report a failed write only here, so its writer asks for
  // the result, the system's failure "{message} (os error N)"; the destructor's close answers nothing.
  // Owning nothing, it succeeds.
  Status close();

 private:
  int fd_ = -1;
};

// The names a folder holds, "." and ".." left out, in the system's listing order: that order is
// arbitrary, so a caller that needs one sorts. A folder that cannot be opened or read fails with the
// system's error, "{message} (os error N)".
Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder);

// Creates a folder and every missing parent, as `mkdir -p` does. An existing folder, or a link to one,
// is no error; anything else in the way fails with what mkdir itself answered: EEXIST for something
// that is not a folder at the path, with or without a trailing slash (a dangling link included),
// ENOTDIR for one in place of a parent, and ENOENT for an empty path.
// The program makes its folders through this one, never std::filesystem::create_directories, which
// answers a file at the path with an ENOTDIR of its own making, yet with EEXIST once a slash
// follows the name, and an empty path with EINVAL. A failure is quoted as the system's message, and
// the same thing in the way reads the same wherever a folder is made.
Status create_dirs(const std::filesystem::path& path);

// Writes all bytes to an open file, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// Replaces the file as a whole: the bytes go to a temporary file in the same folder, are flushed to
// the disk, and the temporary file is renamed over the target, so that a crash at any moment leaves
// either the old file or the new one, never a part of either. The new file has the permission bits
// `mode`; the default keeps it to its owner. A failure removes the temporary file.
Status replace_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Makes the names in a folder durable, so that a rename or a link into it survives a crash. A folder
// that cannot be opened or synced is left as it is: the file itself is already whole.
void sync_folder(const std::filesystem::path& folder);

// The whole content of the file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Removes a folder and all it holds, as clean-up: a failure (as a rule, nothing was there) is ignored.
void remove_tree(const std::filesystem::path& path);

// Whether metadata can be read at the path, links followed (a folder counts like a file).
bool exists_following_links(const std::filesystem::path& path);

// An advisory lock (flock) on a folder itself, held while the object lives. The folder is opened
// read-only, so the lock needs no write access, creates nothing, and nothing that stands in the folder
// can take its place. The kernel drops it when the process ends, however it ends, so a crash never
// leaves it taken. The descriptor is not passed on to programs started later, which would otherwise
// hold the lock after this process is gone.
class FolderLock {
 public:
  FolderLock() = default;
  // Locks the folder: waiting for another holder when `wait`, else answering an unheld lock at once
  // while another holds it. A folder that cannot be opened or locked fails with the system's error,
  // "{system message} (os error N)".
  static Result<FolderLock> take(const std::filesystem::path& folder, bool wait);

  // Not held only when another open folder description holds it and `take` did not wait.
  bool held() const { return folder_.valid(); }
  // Holds the lock until the process ends: the descriptor stays open, unowned.
  void keep_until_exit() { (void)folder_.release(); }

 private:
  UniqueFd folder_;
};

}  // namespace vq
