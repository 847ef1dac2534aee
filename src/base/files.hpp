#pragma once
// Small blocking file operations. A failure is the system's own, "{message} (os error N)" with the
// number N kept (Failure::os_error); a caller puts what it was doing before it (with_context,
// base/os_error.hpp).

#include <sys/stat.h>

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
  // A second descriptor of the same open file, which shares its position; fails with the system's
  // error.
  Result<UniqueFd> duplicate() const;
  // Gives the descriptor up unclosed, to an owner of another kind; the object then owns nothing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now. A file that was written may report a failed write only here, so its writer asks for
  // the result, the system's failure "{message} (os error N)"; the destructor's close answers nothing.
  // Owning nothing, it succeeds.
  Status close();

 private:
  int fd_ = -1;
};

// Which file an open descriptor or a name stands for, whatever names it has: its device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id(const struct ::stat& st) {
  return {st.st_dev, st.st_ino};
}
// The file an open descriptor stands for; the system's failure when it cannot be read.
Result<FileId> file_id(const UniqueFd& file);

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

// A held folder: one open folder, whose operations take names relative to it (a name may hold
// slashes, for a path below it). Nothing done through it resolves the folder's own path again, so a
// folder that is moved while held goes on being the one worked in, and a folder put in its place by
// name is never touched. The path it was opened by is kept for texts only. Failures are the system's,
// "{message} (os error N)". Descriptors are not passed on to programs started later.
class Folder {
 public:
  Folder() = default;
  // Opens the folder at `path`; a link to a folder is followed here, once.
  static Result<Folder> open(const std::filesystem::path& path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // A path that leads into this folder through its descriptor, wherever the folder is now, for code
  // that reads by path; it holds only while the folder is held, and is never shown.
  std::filesystem::path path_through() const;
  // The path of `name` in it, for texts.
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

  // openat(2) with O_CLOEXEC added.
  Result<UniqueFd> open_file(std::string_view name, int flags, unsigned mode = 0666) const;
  // The folder `name` in it, held in turn.
  Result<Folder> open_folder(std::string_view name) const;
  // Makes the folder `name` and every missing folder before it, as create_dirs does for a path.
  Status make_folders(std::string_view name) const;
  // renameat(2): `name` here becomes `to_name` in `to`, replacing a file or an empty folder there.
  Status rename(std::string_view name, const Folder& to, std::string_view to_name) const;
  // Removes the file (or link) `name`.
  Status remove_file(std::string_view name) const;
  // Removes `name` and, for a folder, all it holds, without following a link; as clean-up, a
  // failure is ignored.
  void remove_tree(std::string_view name) const;
  // The metadata of `name`, a link itself rather than what it points to.
  Result<struct ::stat> stat(std::string_view name) const;
  // Whether metadata can be read at `name`, links followed (a folder counts like a file).
  bool exists_following_links(std::string_view name) const;
  // The names it holds, as list_folder answers them.
  Result<std::vector<std::string>> list() const;
  // Replaces the file `name`, a plain name in it, as a whole, as replace_whole_file does.
  Status replace_file(std::string_view name, std::string_view bytes, unsigned mode = 0600) const;
  // Makes its names durable (see sync_folder); a failure leaves it as it is.
  void sync() const;

  // An advisory lock (flock) on the folder itself, held until this open folder is closed (by every
  // holder of its descriptor) or the process ends, however it ends, so a crash never leaves it
  // taken. It needs no write access, creates nothing, and nothing that stands in the folder can take
  // its place. Waits for another holder when `wait`; otherwise false at once while another open
  // folder description holds it.
  Result<bool> lock(bool wait) const;
  // Whether a failure of lock() says that the file system cannot lock at all, as a network share
  // without a lock manager answers.
  static bool locks_unsupported(const Failure& failure);
  // Keeps the folder open, and so its lock held, until the process ends.
  void keep_until_exit() { (void)fd_.release(); }

 private:
  Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace vq
