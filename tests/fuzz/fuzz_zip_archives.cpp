// Archives are outside input: whatever bytes a file holds, the zip reader and the extraction neither
// crash nor write anything outside the staging folder. The reader is driven over every entry first,
// also past refused and failing ones, and must keep its promises about what a read returns; an entry
// read by position must give what libzip's reading of it gives, piece for piece. Then the same file
// is extracted one entry after the other and on workers side by side: the texts must be the same,
// and so must every file and folder left, after a failure too.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "install/extract.hpp"
#include "platform/zip/zip.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch folder of its own for each input: scratch/archive.zip and scratch/outer/staging, so that
// a name that climbs out of the staging folder would leave something in outer/ or beside the archive.
// libFuzzer ends its run without running exit handlers, so each input removes its folder itself; one that
// fails leaves it behind to be looked at.
fs::path make_scratch() {
  std::string name = (fs::temp_directory_path() / "fuzz-zip-archives-XXXXXX").string();
  if (!::mkdtemp(name.data())) std::abort();
  return name;
}

// Two sizes of buffer, so that inflated data is handed out both in small and in large pieces.
constexpr std::size_t BUFFER = 8192, GUARD = 64;

// Reads an entry to its end as a caller would, keeping what it handed out and how it ended. ISA-L
// is not instrumented, so bytes after the buffer given to it are watched by hand.
struct Reading {
  std::string data;
  std::optional<std::string> error;
};
Reading read_all(vq::zip::Entry& entry, std::size_t size) {
  Reading reading;
  char buffer[BUFFER + GUARD];
  std::memset(buffer + size, 0x5A, GUARD);
  for (;;) {
    auto n = entry.read(buffer, size);
    for (std::size_t i = size; i < size + GUARD; ++i) {
      if (buffer[i] != 0x5A) std::abort();
    }
    if (!n) {
      // A failure stays: the next read reports it again.
      const auto again = entry.read(buffer, size);
      if (again || again.error() != n.error()) std::abort();
      reading.error = n.error();
      return reading;
    }
    if (*n > size) std::abort();
    if (*n == 0) {
      // The end stays too.
      const auto again = entry.read(buffer, size);
      if (!again || *again != 0) std::abort();
      return reading;
    }
    reading.data.append(buffer, *n);
  }
}

void read_every_entry(const fs::path& archive_path) {
  vq::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) std::abort();
  auto archive = vq::zip::Archive::open(std::move(fd));
  if (!archive) return;
  vq::zip::Workspace workspace;
  for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
    auto entry = archive->open_entry(index);
    auto checked = archive->check_entry(index);
    if (entry.ok() != checked.ok()) std::abort();
    if (!entry) {
      if (entry.error() != checked.error()) std::abort();
      continue;
    }
    if (checked->name != entry->name() || checked->data.index != index) std::abort();
    const std::size_t size = index % 2 ? BUFFER : 509;
    const Reading by_libzip = read_all(*entry, size);
    if (!checked->data.positioned) continue;
    vq::zip::Entry by_position = archive->open_checked(checked->data, workspace);
    const Reading reading = read_all(by_position, size);
    if (reading.data != by_libzip.data || reading.error != by_libzip.error) std::abort();
  }
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The extraction makes folders and plain files only; a link would be a way out for later entries.
void expect_plain(const fs::path& staging) {
  for (const auto& e : fs::recursive_directory_iterator(staging)) {
    if (e.is_symlink() || !(e.is_directory() || e.is_regular_file())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = make_scratch();
  const fs::path archive = root / "archive.zip", outer = root / "outer", staging = outer / "staging";
  const fs::path in_order = root / "in-order";
  fs::create_directories(staging);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  read_every_entry(archive);
  // Both ways unpack into the same staging folder, so that their texts name the same paths; the
  // first result is moved aside.
  const vq::Status one = vq::install::extract_archive(archive, staging, 0);
  expect_plain(staging);
  fs::rename(staging, in_order);
  fs::create_directories(staging);
  const vq::Status many = vq::install::extract_archive(archive, staging, 3);
  expect_plain(staging);
  if (one.ok() != many.ok() || one.error() != many.error()) std::abort();

  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != archive && e.path() != outer && e.path() != in_order) std::abort();
  }
  for (const auto& e : fs::directory_iterator(outer)) {
    if (e.path() != staging) std::abort();
  }
  if (tree(in_order) != tree(staging)) std::abort();
  if (fs::file_size(archive) != size) std::abort();
  fs::remove_all(root);
  return 0;
}
