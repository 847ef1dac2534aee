// Archives are outside input: whatever bytes a file holds, the zip reader and the extraction neither
// crash nor write anything outside the staging folder. The reader is driven over every entry first,
// also past refused and failing ones, and must keep its promises about what a read returns; then
// the same file is extracted.
#include <fcntl.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/extract.hpp"
#include "platform/zip/zip.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch folder of its own for each input: scratch/archive.zip and scratch/outer/staging, so that
// a name that climbs out of the staging folder would leave something in outer/ or beside the archive.
// libFuzzer ends its run without running exit handlers, so each input removes its folder itself; one
// that fails leaves it behind to be looked at.
fs::path make_scratch() {
  std::string name = (fs::temp_directory_path() / "fuzz-zip-archives-XXXXXX").string();
  if (!::mkdtemp(name.data())) std::abort();
  return name;
}

void read_every_entry(const fs::path& archive_path) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  auto archive = vq::zip::Archive::open(fd);
  if (!archive) return;
  for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
    auto entry = archive->open_entry(index);
    if (!entry) continue;
    // Two sizes of buffer, so that inflated data is handed out both in small and in large pieces.
    // ISA-L is not instrumented, so bytes after the buffer given to it are watched by hand.
    const std::size_t size = index % 2 ? 8192 : 509;
    constexpr std::size_t GUARD = 64;
    char buffer[8192 + GUARD];
    std::memset(buffer + size, 0x5A, GUARD);
    for (;;) {
      auto n = entry->read(buffer, size);
      for (std::size_t i = size; i < size + GUARD; ++i) {
        if (buffer[i] != 0x5A) std::abort();
      }
      if (!n) {
        // A failure stays: the next read reports it again.
        const auto again = entry->read(buffer, size);
        if (again || again.error() != n.error()) std::abort();
        break;
      }
      if (*n > size) std::abort();
      if (*n == 0) {
        // The end stays too.
        const auto again = entry->read(buffer, size);
        if (!again || *again != 0) std::abort();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = make_scratch();
  const fs::path archive = root / "archive.zip", outer = root / "outer", staging = outer / "staging";
  fs::create_directories(staging);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  read_every_entry(archive);
  (void)vq::install::extract_archive(archive, staging);

  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != archive && e.path() != outer) std::abort();
  }
  for (const auto& e : fs::directory_iterator(outer)) {
    if (e.path() != staging) std::abort();
  }
  // The extraction makes folders and plain files only; a link would be a way out for later entries.
  for (const auto& e : fs::recursive_directory_iterator(staging)) {
    if (e.is_symlink() || !(e.is_directory() || e.is_regular_file())) std::abort();
  }
  if (fs::file_size(archive) != size) std::abort();
  fs::remove_all(root);
  return 0;
}
