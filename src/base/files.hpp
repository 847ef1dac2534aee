#pragma once
// Small blocking file operations whose failures carry the operating system's error number, so that
// callers can quote it as "{message} (os error N)".

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vq {

// Creates a folder and every missing parent, as `mkdir -p` does: an existing folder is no error, an
// existing file in the way is EEXIST (or ENOTDIR when it stands in place of a parent).
std::error_code create_dirs(const std::filesystem::path& path);

// Writes all bytes to an open file, retrying short and interrupted writes.
std::error_code write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes all bytes.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file as a whole: the bytes go to a temporary file in the same folder, are flushed to
// the disk, and the temporary file is renamed over the target, so that a crash at any moment leaves
// either the old file or the new one, never a part of either. The new file has the permission bits
// `mode`; the default keeps it to its owner. A failure removes the temporary file.
std::error_code replace_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode = 0600);

// Reads the whole file into `out`.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);

// Removes a folder and all it holds, as clean-up: a failure (as a rule, nothing was there) is ignored.
void remove_tree(const std::filesystem::path& path);

// Whether metadata can be read at the path, links followed (a folder counts like a file).
bool exists_following_links(const std::filesystem::path& path);

}  // namespace vq
