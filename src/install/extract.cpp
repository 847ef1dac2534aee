// Unpacking the client archive into the staging folder, and hoisting a single top folder.

#include "install/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "install/declared_path.hpp"
#include "install/rename.hpp"
#include "platform/zip/zip.hpp"

namespace vq::install {
namespace {

namespace fs = std::filesystem;

bool is_drive_designator(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'));
}

// Gathers the pieces of the copy loop into larger writes to the output file. A client holds
// gigabytes, and with one system call per 8,192-byte piece the extraction spent about twice as long
// in the kernel as it does with larger writes. The block is 32 KiB. The kernel gives each write a
// page-cache folio of the write's size, and folios of more than 32 KiB come from the free lists
// rather than from the per-processor lists of pages that were freed a moment ago. On a machine whose
// free memory is handed back to its host, pages from the free lists must first be brought back by
// the host, which showed as the copy into the file: right after a download, with 128 KiB writes,
// the extraction spent two to three times as long in the kernel as it does with 32 KiB ones, and its
// time varied threefold from run to run. 32 KiB still leaves the calls cheap. It is made once per
// archive and used for every entry in turn.
class FileWriter {
 public:
  static constexpr std::size_t CAPACITY = 32 * 1024;

  FileWriter() : buffer_(new char[CAPACITY]) {}

  void start(int fd) { fd_ = fd, used_ = 0; }

  std::error_code put(const char* data, std::size_t size) {
    if (size > CAPACITY - used_) {
      if (auto ec = flush()) return ec;
      if (size > CAPACITY) return write_all(fd_, std::string_view(data, size));
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return {};
  }

  // Writes out what was gathered. After a failure the gathered bytes are dropped: they cannot reach
  // the file, and the failure is what gets reported.
  std::error_code flush() {
    const std::size_t size = used_;
    used_ = 0;
    return write_all(fd_, std::string_view(buffer_.get(), size));
  }

 private:
  std::unique_ptr<char[]> buffer_;
  int fd_ = -1;
  std::size_t used_ = 0;
};

Status copy_entry(zip::Entry& entry, const fs::path& out_path, FileWriter& writer) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail(fmt::format("create {}: {}", out_path.string(), last_os_error_text()));
  writer.start(out);
  // The data is streamed: one buffer of 8,192 bytes, never the whole entry in memory.
  char buffer[8192];
  Status status;
  for (;;) {
    auto n = entry.read(buffer, sizeof buffer);
    if (!n) {
      status = fail(fmt::format("extract {}: {}", out_path.string(), n.error()));
      break;
    }
    if (*n == 0) break;
    if (auto ec = writer.put(buffer, *n)) {
      status = fail(fmt::format("extract {}: {}", out_path.string(), os_error_text(ec)));
      break;
    }
  }
  // Whatever was received reaches the file before it closes, when the entry's data failed too.
  if (auto ec = writer.flush(); ec && status.ok()) {
    status = fail(fmt::format("extract {}: {}", out_path.string(), os_error_text(ec)));
  }
  if (::close(out) != 0 && status.ok()) {
    status = fail(fmt::format("extract {}: {}", out_path.string(), last_os_error_text()));
  }
  return status;
}

}  // namespace

// The plain components an entry name stands for, or nothing when the entry is to be skipped: an empty
// name, or one with a ".." component or a drive designator, which could lead out of the staging folder.
std::optional<std::vector<std::string>> archive_entry_components(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || is_drive_designator(part)) return std::nullopt;
    components.push_back(std::move(part));
  }
  if (components.empty()) return std::nullopt;
  return components;
}

Status extract_archive(const fs::path& archive_path, const fs::path& staging) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open zip: {}", last_os_error_text()));
  auto archive = zip::Archive::open(fd);
  if (!archive) return fail(fmt::format("read zip: {}", archive.error()));

  const std::uint64_t count = archive->entry_count();
  FileWriter writer;
  for (std::uint64_t index = 0; index < count; ++index) {
    // The entry is opened before its name is looked at, so a refused entry fails the extraction
    // even when its name would have been skipped.
    auto entry = archive->open_entry(index);
    if (!entry) return fail(fmt::format("zip entry {}: {}", index, entry.error()));
    const std::string& name = entry->name();
    auto components = archive_entry_components(name);
    if (!components) continue;
    fs::path out_path = staging;
    for (const auto& component : *components) out_path /= component;

    if (name.back() == '/' || name.back() == '\\') {
      if (auto ec = create_dirs(out_path))
        return fail(fmt::format("mkdir {}: {}", out_path.string(), os_error_text(ec)));
      continue;
    }
    const fs::path parent = out_path.parent_path();
    if (auto ec = create_dirs(parent))
      return fail(fmt::format("mkdir {}: {}", parent.string(), os_error_text(ec)));
    if (auto copied = copy_entry(*entry, out_path, writer); !copied) return copied;
  }
  return {};
}

namespace {

// The names a folder lists, "." and ".." left out, in listing order; a folder that cannot be opened
// or read gives the system's message.
Result<std::vector<std::string>> entry_names(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return fail(last_os_error_text());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listing_error = errno;
  ::closedir(listing);
  if (listing_error != 0) return fail(os_error_text(listing_error));
  return names;
}

}  // namespace

Status hoist_single_folder(const fs::path& staging, std::string_view executable) {
  const auto names = entry_names(staging);
  if (!names) return names.failure();
  if (names->size() != 1) return {};

  const fs::path folder = staging / names->front();
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (!present_program(folder, executable)) return {};

  // The names are listed first and moved afterwards, in listing order, so that the moves cannot
  // disturb the listing.
  const auto inner_names = entry_names(folder);
  if (!inner_names) return inner_names.failure();
  for (const auto& name : *inner_names) {
    const fs::path from = folder / name;
    if (auto moved = os_status(rename_path(from, staging / name), "hoist {}", from.string()); !moved) {
      return moved;
    }
  }
  ::rmdir(folder.c_str());
  return {};
}

}  // namespace vq::install
