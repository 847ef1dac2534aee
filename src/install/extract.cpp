// Unpacking the client archive into the staging folder.

#include "install/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "platform/runtime/runtime.hpp"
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
// hand out. Made once per thread and used for every entry in turn.
class FileWriter {
 public:
  static constexpr std::size_t CAPACITY = 32 * 1024;

  FileWriter() : buffer_(new char[CAPACITY]) {}

  void start(int fd) { fd_ = fd, used_ = 0; }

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

// Writes the entry's data into a new file `relative` below the staging folder. `stopped` is asked
// before every piece; once it says yes, the copy ends there, successfully, with what was written so far.
template <class Stopped>
Status copy_entry(zip::Entry& entry, const Folder& staging, const std::string& relative, FileWriter& writer,
                  const Stopped& stopped) {
  auto out = staging.open_file(relative, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return with_context(out.failure(), "create {}", (staging / relative).string());
  writer.start(out->get());
  // The data is streamed: one buffer of 8,192 bytes, never the whole entry in memory.
  char buffer[8192];
  std::optional<Failure> data_error;
  Status written;
  while (written && !stopped()) {
    auto n = entry.read(buffer, sizeof buffer);
    if (!n) {
      data_error = n.failure();
      break;
    }
    if (*n == 0) break;
    written = writer.put(buffer, *n);
  }
  // Whatever was received reaches the file before it closes, when the entry's data failed too.
  if (auto flushed = writer.flush(); written) written = flushed;
  if (auto closed = out->close(); written) written = closed;
  if (written && !data_error) return {};
  return with_context(data_error ? *data_error : written.failure(), "extract {}",
                      (staging / relative).string());
}

// Where an entry goes below the staging folder, after the name rules.
struct Target {
  std::string relative;  // its components joined by slashes
  std::string folder;    // the folder it needs: its own for a folder entry, else its parent ("" for none)
  bool is_folder = false;
};

// None for an entry that is skipped.
std::optional<Target> target_of(const std::string& name) {
  auto components = archive_entry_components(name);
  if (!components) return std::nullopt;
  Target target;
  for (const auto& component : *components) {
    if (!target.relative.empty()) target.relative += '/';
    target.relative += component;
  }
  target.is_folder = name.back() == '/' || name.back() == '\\';
  const std::size_t slash = target.relative.rfind('/');
  target.folder = target.is_folder             ? target.relative
                  : slash == std::string::npos ? std::string()
                                               : target.relative.substr(0, slash);
  return target;
}

// Makes the folder an entry needs; the staging folder itself is there.
Status make_target_folder(const Folder& staging, const Target& target) {
  if (target.folder.empty()) return {};
  return with_context(staging.make_folders(target.folder), "mkdir {}", (staging / target.folder).string());
}

// Every entry in archive order, each written before the next is opened. This way alone says how an
// archive fails: the texts of a failure are made here and in copy_entry, and nowhere else.
Status extract_in_order(zip::Archive& archive, const Folder& staging) {
  const std::uint64_t count = archive.entry_count();
  FileWriter writer;
  for (std::uint64_t index = 0; index < count; ++index) {
    // The entry is opened before its name is looked at, so a refused entry fails the extraction
    // even when its name would have been skipped.
    auto entry = archive.open_entry(index);
    if (!entry) return with_context(entry.failure(), "zip entry {}", index);
    const auto target = target_of(entry->name());
    if (!target) continue;
    if (auto made = make_target_folder(staging, *target); !made) return made;
    if (target->is_folder) continue;
    if (auto copied = copy_entry(*entry, staging, target->relative, writer, [] { return false; }); !copied)
      return copied;
  }
  return {};
}

// A file entry as the workers need it: where its data lies and what it must give, and where its path
// begins in the plan's buffer of paths.
struct PlannedFile {
  std::uint64_t offset = 0, size = 0, stored_size = 0;
  std::uint32_t crc = 0;
  std::uint32_t index = 0;
  std::uint32_t path = 0;
  std::uint16_t method = 0;
  bool repeats = false;  // its path is the one of the file before it in the plan

  zip::EntryData data() const {
    return {.index = index,
            .size = size,
            .stored_size = stored_size,
            .offset = offset,
            .crc = crc,
            .method = method,
            .positioned = true};
  }
};

// What the workers write: the file entries, sorted by path and, for one path, in archive order, so
// that the entries of a repeated path follow each other as one run, which one worker writes in turn
// (the last one's content stays). The paths, each ended by a NUL, share one buffer.
class Plan {
 public:
  explicit Plan(std::uint64_t entries) { files_.reserve(entries); }

  // False when the plan cannot number the entry or its path.
  bool add(const zip::EntryData& data, std::string_view path) {
    if (data.index > UINT32_MAX || paths_.size() > UINT32_MAX) return false;
    files_.push_back({.offset = data.offset,
                      .size = data.size,
                      .stored_size = data.stored_size,
                      .crc = data.crc,
                      .index = static_cast<std::uint32_t>(data.index),
                      .path = static_cast<std::uint32_t>(paths_.size()),
                      .method = data.method});
    paths_.append(path);
    paths_ += '\0';
    return true;
  }

  // Sorts the files into runs and orders the runs for the workers: the largest first, so that the
  // last files to be started are small and the workers finish together.
  void order() {
    std::sort(files_.begin(), files_.end(), [&](const PlannedFile& a, const PlannedFile& b) {
      const int by_path = std::strcmp(path(a), path(b));
      return by_path != 0 ? by_path < 0 : a.index < b.index;
    });
    std::vector<std::uint32_t> starts;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      files_[i].repeats = i > 0 && std::strcmp(path(files_[i]), path(files_[i - 1])) == 0;
      if (!files_[i].repeats) {
        starts.push_back(static_cast<std::uint32_t>(i));
        sizes.push_back(0);
      }
      sizes.back() += files_[i].size;
    }
    runs_.resize(starts.size());
    for (std::uint32_t run = 0; run < runs_.size(); ++run) runs_[run] = run;
    std::sort(runs_.begin(), runs_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b;
    });
    for (std::uint32_t& run : runs_) run = starts[run];
  }

  std::size_t run_count() const { return runs_.size(); }
  // The files of the run written `n`th, by their positions.
  std::pair<std::size_t, std::size_t> run(std::size_t n) const {
    std::size_t end = runs_[n] + 1;
    while (end < files_.size() && files_[end].repeats) ++end;
    return {runs_[n], end};
  }
  const PlannedFile& file(std::size_t position) const { return files_[position]; }
  const char* path(const PlannedFile& file) const { return paths_.data() + file.path; }

 private:
  std::vector<PlannedFile> files_;
  std::string paths_;
  std::vector<std::uint32_t> runs_;  // the position of each run's first file, in the order of writing
};

// The pass in archive order before anything is written: opens every entry, applies the name rules,
// makes the folders and plans the files. False when any of it failed, and when an entry's data
// cannot be read by position (libzip then reads it, one entry after the other).
bool plan_entries(zip::Archive& archive, const Folder& staging, Plan& plan) {
  const std::uint64_t count = archive.entry_count();
  std::string made;  // the folder made last: neighbours in an archive mostly share theirs
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = archive.check_entry(index);
    if (!entry) return false;
    const auto target = target_of(entry->name);
    if (!target) continue;
    if (target->folder != made) {
      if (!make_target_folder(staging, *target)) return false;
      made = target->folder;
    }
    if (target->is_folder) continue;
    if (!entry->data.positioned || !plan.add(entry->data, target->relative)) return false;
  }
  return true;
}

// One worker: takes the next run of files until none is left or one failed, and writes them.
void write_runs(const zip::Archive& archive, const Folder& staging, const Plan& plan,
                std::atomic<std::size_t>& next, std::atomic<bool>& failed) {
  try {
    zip::Workspace workspace;
    FileWriter writer;
    const auto stopped = [&] { return failed.load(std::memory_order_relaxed); };
    for (std::size_t n;
         !stopped() && (n = next.fetch_add(1, std::memory_order_relaxed)) < plan.run_count();) {
      const auto [first, end] = plan.run(n);
      for (std::size_t position = first; position < end && !stopped(); ++position) {
        const PlannedFile& file = plan.file(position);
        zip::Entry entry = archive.open_checked(file.data(), workspace);
        if (!copy_entry(entry, staging, plan.path(file), writer, stopped)) failed.store(true);
      }
    }
  } catch (...) {
    // An exception (no memory for a workspace, say) is a failure like any other on this way: the
    // other workers stop, and the unpacking in order decides the text.
    failed.store(true);
  }
}

// Workers run at a lower priority than the window's thread, so that the page stays responsive while
// they keep every core busy. More than eight gained nothing.
constexpr int WORKER_NICENESS = 5;
constexpr unsigned MAX_WORKERS = 8;

// The pass in archive order, then the files on the workers. Whether all of it succeeded.
bool extracted_side_by_side(zip::Archive& archive, const Folder& staging, unsigned workers) {
  Plan plan(archive.entry_count());
  if (!plan_entries(archive, staging, plan)) return false;
  plan.order();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  runtime::run_side_by_side(static_cast<unsigned>(std::min<std::size_t>(workers, plan.run_count())),
                            [&] { write_runs(archive, staging, plan, next, failed); },
                            {.niceness = WORKER_NICENESS});
  return !failed.load();
}

// Removes everything the staging folder holds and keeps the folder itself. It was empty when the
// extraction began, so this is how the extraction found it. What cannot be removed stays for the
// unpacking in order to meet, as it would meet anything else in its way.
void empty_folder(const Folder& folder) {
  const auto names = folder.list();
  if (!names) return;
  for (const auto& name : *names) folder.remove_tree(name);
}

}  // namespace

unsigned extraction_workers() {
  return std::min(runtime::usable_cores(), MAX_WORKERS);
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

Status extract_archive(UniqueFd file, const Folder& staging, unsigned workers) {
  auto archive = zip::Archive::open(std::move(file));
  if (!archive) return with_context(archive.failure(), "read zip");
  // The workers are only a fast way to succeed. When anything fails on the way, the staging folder is
  // emptied and the archive unpacked once more, one entry after the other, which alone decides the text
  // and what stays. A failing archive is read twice; a good one, once.
  if (workers > 0) {
    if (extracted_side_by_side(*archive, staging, workers)) return {};
    empty_folder(staging);
  }
  return extract_in_order(*archive, staging);
}

Status extract_archive(const fs::path& archive, const fs::path& staging, unsigned workers) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return with_context(last_os_failure(), "open zip");
  auto folder = with_context(Folder::open(staging), "open {}", staging.string());
  if (!folder) return folder.failure();
  return extract_archive(std::move(file), *folder, workers);
}

}  // namespace vq::install
