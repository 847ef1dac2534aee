// The zip reader's entry data read both ways, opened at once and read by position: a deflate stream
// gives no more than the size its entry records.

#include "platform/zip/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/zip_builder.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// What an entry's data gave until it ended or failed: the bytes, then the failure ("" at its end).
struct Read {
  std::string bytes;
  std::string error;
  bool operator==(const Read&) const = default;
};

Read read_to_end(zip::Entry& entry) {
  Read read;
  char buffer[8192];
  for (;;) {
    const auto n = entry.read(buffer, sizeof buffer);
    if (!n) {
      read.error = n.error();
      return read;
    }
    if (*n == 0) return read;
    read.bytes.append(buffer, *n);
  }
}

// The first entry of the archive at `path`, read once as opened at once and once by position.
std::vector<Read> read_both_ways(const fs::path& path) {
  auto archive = zip::Archive::open(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(archive.ok()) << archive.error();
  if (!archive) return {};
  std::vector<Read> reads;
  auto opened = archive->open_entry(0);
  EXPECT_TRUE(opened.ok()) << opened.error();
  if (opened) reads.push_back(read_to_end(*opened));
  const auto checked = archive->check_entry(0);
  EXPECT_TRUE(checked.ok() && checked->data.positioned);
  if (checked) {
    zip::Workspace workspace;
    zip::Entry positioned = archive->open_checked(checked->data, workspace);
    reads.push_back(read_to_end(positioned));
  }
  return reads;
}

// A stream that inflates past the recorded size gives the bytes up to that size and is then refused,
// as stored data of another size is; one that ends at the recorded size, or short of it, is whole.
TEST(ZipEntryData, ADeflateStreamGivesNoMoreThanTheRecordedSize) {
  const std::string zeros(262'150, '\0');
  const std::string inconsistent = "invalid Zip archive: Zip archive inconsistent";
  struct Case {
    const char* name;
    std::string plain;
    std::uint32_t recorded;
    Read expected;
  } cases[] = {
      {"recorded as 10 bytes, inflates to 262,150", zeros, 10, {zeros.substr(0, 10), inconsistent}},
      {"recorded as one byte fewer", zeros, 262'149, {zeros.substr(0, 262'149), inconsistent}},
      {"recorded as empty", "x", 0, {"", inconsistent}},
      {"recorded as its size", zeros, 262'150, {zeros, ""}},
      {"recorded as larger", "hello", 6, {"hello", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::ZipEntry entry = test::zip_deflated("e", c.plain);
    entry.recorded_size = c.recorded;
    test::write_zip(tmp / "a.zip", {entry});
    const std::vector<Read> reads = read_both_ways(tmp / "a.zip");
    ASSERT_EQ(reads.size(), 2u);
    for (const Read& read : reads) {
      EXPECT_EQ(read.bytes.size(), c.expected.bytes.size());
      EXPECT_TRUE(read == c.expected) << read.error;
    }
  }
}

}  // namespace
}  // namespace vq
