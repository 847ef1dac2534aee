// Unpacking the client archive into the staging folder, and hoisting a single top folder.

#include "install/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

// Gathers the pieces of the copy loop into 32 KiB writes to the output file: fewer system calls than
// one per piece, and no larger, since larger writes took page-cache memory the kernel was slower to
// hand out. Made once per archive and used for every entry in turn.
class FileWriter {
 public:
  static constexpr std::size_t CAPACITY = 32 * 1024;

  FileWriter() : buffer_(new char[CAPACITY]) {}

  void start(int fd) { fd_ = fd, used_ = 0, os_error = 0; }

  // The system's error number of the entry's last failure to create or write its file; 0 for none.
  int os_error = 0;

  Status put(const char* data, std::size_t size) {
    if (size > CAPACITY - used_) {
      if (auto flushed = flush(); !flushed) return flushed;
      if (size > CAPACITY) return write_all(fd_, std::string_view(data, size));
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return {};
  }

  // Writes out what was gathered. After a failure the gathered bytes are dropped: they cannot reach
  // the file, and the failure is what gets reported.
  Status flush() {
    const std::size_t size = used_;
    used_ = 0;
    return write_all(fd_, std::string_view(buffer_.get(), size));
  }

 private:
  std::unique_ptr<char[]> buffer_;
  int fd_ = -1;
  std::size_t used_ = 0;
};

// Writes the entry's data into a new file at `out_path`. `stopped` is asked before every piece; once
// it says yes, the copy ends there, successfully, with what was written so far.
template <class Stopped>
Status copy_entry(zip::Entry& entry, const fs::path& out_path, FileWriter& writer, const Stopped& stopped) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int error = errno;
    writer.start(-1);
    writer.os_error = error;
    return fail(fmt::format("create {}: {}", out_path.string(), os_error_text(error)));
  }
  writer.start(out);
  // The data is streamed: one buffer of 8,192 bytes, never the whole entry in memory.
  char buffer[8192];
  Status status;
  while (!stopped()) {
    auto n = entry.read(buffer, sizeof buffer);
    if (!n) {
      status = fail(fmt::format("extract {}: {}", out_path.string(), n.error()));
      break;
    }
    if (*n == 0) break;
    if (auto put = writer.put(buffer, *n); !put) {
      writer.os_error = put.error_number();
      status = fail(fmt::format("extract {}: {}", out_path.string(), put.error()));
      break;
    }
  }
  // Whatever was received reaches the file before it closes, when the entry's data failed too.
  if (auto flushed = writer.flush(); !flushed && status.ok()) {
    writer.os_error = flushed.error_number();
    status = fail(fmt::format("extract {}: {}", out_path.string(), flushed.error()));
  }
  if (::close(out) != 0 && status.ok()) {
    writer.os_error = errno;
    status = fail(fmt::format("extract {}: {}", out_path.string(), os_error_text(writer.os_error)));
  }
  return status;
}

bool is_folder_name(const std::string& name) {
  return name.back() == '/' || name.back() == '\\';
}

fs::path output_path(const fs::path& staging, const std::vector<std::string>& components) {
  fs::path out_path = staging;
  for (const auto& component : components) out_path /= component;
  return out_path;
}

// Every entry in archive order, each written before the next is opened.
Status extract_in_order(zip::Archive& archive, const fs::path& staging) {
  const std::uint64_t count = archive.entry_count();
  FileWriter writer;
  for (std::uint64_t index = 0; index < count; ++index) {
    // The entry is opened before its name is looked at, so a refused entry fails the extraction
    // even when its name would have been skipped.
    auto entry = archive.open_entry(index);
    if (!entry) return fail(fmt::format("zip entry {}: {}", index, entry.error()));
    const std::string& name = entry->name();
    auto components = archive_entry_components(name);
    if (!components) continue;
    const fs::path out_path = output_path(staging, *components);

    if (is_folder_name(name)) {
      if (auto made = create_dirs(out_path); !made)
        return fail(fmt::format("mkdir {}: {}", out_path.string(), made.error()));
      continue;
    }
    const fs::path parent = out_path.parent_path();
    if (auto made = create_dirs(parent); !made)
      return fail(fmt::format("mkdir {}: {}", parent.string(), made.error()));
    if (auto copied = copy_entry(*entry, out_path, writer, [] { return false; }); !copied) return copied;
  }
  return {};
}

// The failure of one entry, by its index.
struct EntryFailure {
  std::uint64_t index = 0;
  std::string text;
  // The disk ran full: which entry that fails depends on the order in which files were written.
  bool disk_full = false;
};

bool is_disk_full(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// An entry that is not skipped, as the pass in archive order found it.
struct Planned {
  zip::EntryData data;
  std::string relative;  // its components joined by slashes: the key for repeated and clashing names
  bool folder = false;
};

// What the pass in archive order found before anything is written.
struct Survey {
  std::vector<Planned> entries;        // in archive order, up to the first entry that failed to open
  std::optional<EntryFailure> failed;  // that entry
  bool in_order = false;               // whether the archive is to be unpacked one entry after the other
};

// Whether a file entry's path is a folder that an entry needs, its own or a parent: the one-thread
// order of creating and writing decides those texts, so such archives are unpacked in that order.
bool names_clash(const std::vector<Planned>& entries) {
  // Every path is added with all of its parents, so finding one means its parents are there too.
  std::unordered_set<std::string_view> folders;
  for (const Planned& e : entries) {
    const std::string_view path = e.relative;
    for (std::size_t end = e.folder ? path.size() : path.rfind('/'); end != std::string_view::npos && end > 0;
         end = path.rfind('/', end - 1)) {
      if (!folders.insert(path.substr(0, end)).second) break;
    }
  }
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Planned& e) { return !e.folder && folders.contains(e.relative); });
}

Survey survey_entries(zip::Archive& archive) {
  Survey survey;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = archive.check_entry(index);
    if (!entry) {
      survey.failed = EntryFailure{index, fmt::format("zip entry {}: {}", index, entry.error())};
      break;
    }
    auto components = archive_entry_components(entry->name);
    if (!components) continue;
    Planned planned{entry->data, {}, is_folder_name(entry->name)};
    for (const auto& component : *components) {
      if (!planned.relative.empty()) planned.relative += '/';
      planned.relative += component;
    }
    // Data that cannot be read by position is read by libzip, one entry after the other.
    if (!planned.folder && !planned.data.positioned) survey.in_order = true;
    survey.entries.push_back(std::move(planned));
  }
  if (names_clash(survey.entries)) survey.in_order = true;
  return survey;
}

// Creates, in archive order, the folder of every folder entry and the parent folder of every file
// entry; the first failure ends it. Writing files cannot disturb this order, since no file's path is
// a folder that an entry needs.
std::optional<EntryFailure> make_folders(const std::vector<Planned>& entries, const fs::path& staging) {
  std::unordered_set<std::string> made;
  for (const Planned& e : entries) {
    const fs::path out_path = staging / e.relative;
    const fs::path folder = e.folder ? out_path : out_path.parent_path();
    if (made.contains(folder.native())) continue;
    if (auto made = create_dirs(folder); !made) {
      return EntryFailure{e.data.index, fmt::format("mkdir {}: {}", folder.string(), made.error()),
                          is_disk_full(made.error_number())};
    }
    made.insert(folder.native());
  }
  return std::nullopt;
}

// The file entries for one output path in archive order (more than one when names repeat: the last
// one's content stays), and the size of their data.
struct FileGroup {
  std::vector<const Planned*> entries;
  std::uint64_t size = 0;
};

// The file entries before `end`, by output path, the largest first, so that the last files to be
// started are small and the workers finish together.
std::vector<FileGroup> file_groups(const std::vector<Planned>& entries, std::uint64_t end) {
  std::vector<FileGroup> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (const Planned& e : entries) {
    if (e.folder || e.data.index >= end) continue;
    const auto [at, added] = group_of.try_emplace(e.relative, groups.size());
    if (added) groups.emplace_back();
    FileGroup& group = groups[at->second];
    group.entries.push_back(&e);
    group.size += e.data.size;
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const FileGroup& a, const FileGroup& b) { return a.size > b.size; });
  return groups;
}

// The earliest failure the workers met, and a quick way for them to see whether their entry still
// matters: an entry after a known failure can no longer decide the text.
class Outcome {
 public:
  bool decided_before(std::uint64_t index) const {
    return first_.load(std::memory_order_relaxed) < index || raised_.load(std::memory_order_relaxed);
  }

  void fail(EntryFailure failure) {
    std::lock_guard lock(mutex_);
    disk_full_ = disk_full_ || failure.disk_full;
    if (failure_ && failure_->index <= failure.index) return;
    first_.store(failure.index, std::memory_order_relaxed);
    failure_ = std::move(failure);
  }

  // Whether any worker found the disk full.
  bool disk_full() {
    std::lock_guard lock(mutex_);
    return disk_full_;
  }

  // An exception ends every worker; the first one is thrown again on the calling thread.
  void raise(std::exception_ptr exception) {
    std::lock_guard lock(mutex_);
    if (!exception_) exception_ = std::move(exception);
    raised_.store(true, std::memory_order_relaxed);
  }

  std::optional<EntryFailure> result() {
    std::lock_guard lock(mutex_);
    if (exception_) std::rethrow_exception(exception_);
    return failure_;
  }

 private:
  std::atomic<std::uint64_t> first_{UINT64_MAX};
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  bool disk_full_ = false;
  std::optional<EntryFailure> failure_;
  std::exception_ptr exception_;
};

// One worker: takes the next group until none is left, and writes its files.
void write_groups(const zip::Archive& archive, const fs::path& staging, const std::vector<FileGroup>& groups,
                  std::atomic<std::size_t>& next, Outcome& outcome) {
  try {
    zip::Workspace workspace;
    FileWriter writer;
    for (std::size_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < groups.size();) {
      for (const Planned* e : groups[g].entries) {
        const std::uint64_t index = e->data.index;
        if (outcome.decided_before(index)) break;
        zip::Entry entry = archive.open_checked(e->data, workspace);
        auto copied =
            copy_entry(entry, staging / e->relative, writer, [&] { return outcome.decided_before(index); });
        if (!copied) {
          outcome.fail({index, copied.error(), is_disk_full(writer.os_error)});
          break;
        }
      }
    }
  } catch (...) {
    outcome.raise(std::current_exception());
  }
}

// Workers run at a lower priority than the window's thread, so that the page stays responsive while
// they keep every core busy.
constexpr int WORKER_NICENESS = 5;

void run_workers(unsigned count, const std::function<void()>& work) {
  if (count == 0) return;
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const int niceness = std::min(19, (errno == 0 ? base : 0) + WORKER_NICENESS);
  std::vector<std::thread> threads;
  threads.reserve(count);  // no allocation after the first thread has started
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
        work();
      });
    } catch (const std::system_error&) {
      break;  // the threads already started do the work
    }
  }
  if (threads.empty()) work();
  for (auto& thread : threads) thread.join();
}

// Removes the regular files that the workers may have written, so that unpacking again finds the disk
// as the one-thread order would; folders, and what stands at a path as something else, stay.
void remove_written_files(const std::vector<FileGroup>& groups, const fs::path& staging) {
  for (const FileGroup& group : groups) {
    const fs::path path = staging / group.entries.front()->relative;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

// The pass in archive order, then the files on the workers.
Status extract_side_by_side(zip::Archive& archive, const fs::path& staging, unsigned workers) {
  Survey survey = survey_entries(archive);
  if (survey.in_order) return extract_in_order(archive, staging);
  std::optional<EntryFailure> stop = std::move(survey.failed);
  if (auto failed = make_folders(survey.entries, staging)) stop = std::move(failed);

  const std::vector<FileGroup> groups = file_groups(survey.entries, stop ? stop->index : UINT64_MAX);
  Outcome outcome;
  std::atomic<std::size_t> next{0};
  run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, groups.size())),
              [&] { write_groups(archive, staging, groups, next, outcome); });
  // Every file written was before the entry that stopped the pass.
  auto failed = outcome.result();
  if (outcome.disk_full() || (stop && stop->disk_full)) {
    // Where the space ran out depends on the order of the writes: the entries are unpacked again, one
    // after the other, without the files the workers wrote, so that the failure is the one of that order.
    remove_written_files(groups, staging);
    return extract_in_order(archive, staging);
  }
  if (failed) return fail(std::move(failed->text));
  if (stop) return fail(std::move(stop->text));
  return {};
}

}  // namespace

unsigned extraction_workers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                         ? CPU_COUNT(&cpus)
                         : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp(usable, 1, 8));
}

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

Status extract_archive(const fs::path& archive_path, const fs::path& staging, unsigned workers) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open zip: {}", last_os_error_text()));
  auto archive = zip::Archive::open(fd);
  if (!archive) return fail(fmt::format("read zip: {}", archive.error()));
  if (workers == 0) return extract_in_order(*archive, staging);
  return extract_side_by_side(*archive, staging, workers);
}

Status extract_archive(const fs::path& archive_path, const fs::path& staging) {
  return extract_archive(archive_path, staging, extraction_workers());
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
    if (auto moved = with_context(rename_path(from, staging / name), "hoist {}", from.string()); !moved) {
      return moved;
    }
  }
  ::rmdir(folder.c_str());
  return {};
}

}  // namespace vq::install
