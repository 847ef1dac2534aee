// Unpacking a client archive into the staging folder in every mode: entry names, sizes, archives of other
// tools, failures and whose text decides, and the number of workers.

#include "install/extract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/extraction.hpp"
#include "support/support.hpp"
#include "support/zip_builder.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using test::tree;
using test::zip_file;
using test::zip_folder;
using test::ZipEntry;

ZipEntry with_flags(ZipEntry e, std::uint16_t flags) {
  e.flags = flags;
  return e;
}
ZipEntry with_method(ZipEntry e, std::uint16_t method, std::string plain) {
  e.method = method;
  e.plain = std::move(plain);
  return e;
}

using test::extract_with;
using Mode = test::ExtractMode;
constexpr const auto& MODES = test::EXTRACT_MODES;

// While it lives, files may grow to `bytes` only, on every thread: a write beyond fails with "File too
// large (os error 27)". Faults come from outside the staging folder, which starts empty, and this one
// fails a write of a file that is larger than the others. The signal the kernel adds is ignored.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::optional<rlim_t> bytes) : active_(bytes.has_value()) {
    if (!active_) return;
    ::getrlimit(RLIMIT_FSIZE, &before_);
    signal_before_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = *bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_before_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  bool active_;
  rlimit before_{};
  void (*signal_before_)(int) = SIG_DFL;
};

// A name component longer than a file system takes: a folder or a file of that name cannot be made,
// "File name too long (os error 36)".
const std::string TOO_LONG(256, 'n');

struct ExtractCase {
  const char* name;
  std::vector<ZipEntry> entries;
  std::map<std::string, std::string> expected;
  std::string error;  // "{}" stands for the staging folder
};

// Extracts the archive in every mode into a fresh staging folder and compares the text and what the
// staging folder then holds, exactly; without `expected`, with what it holds one entry after the
// other.
void expect_extracts(const std::string& name, const std::string& archive,
                     std::optional<std::map<std::string, std::string>> expected, const std::string& error) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(fmt::format("{}, {}", name, mode.name));
    test::TempDir tmp;
    const fs::path staging = tmp / "staging";
    fs::create_directories(staging);
    test::write_file(tmp / "a.zip", archive);

    const Status status = extract_with(mode, tmp / "a.zip", staging);
    if (error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      EXPECT_EQ(status.error(), fmt::format(fmt::runtime(error), staging.string()));
    }
    // Compared as a whole, so that a failure does not print large contents.
    const auto unpacked = tree(staging);
    if (!expected) expected = unpacked;
    EXPECT_TRUE(unpacked == *expected) << testing::PrintToString(unpacked).substr(0, 2000);
    // Nothing outside the staging folder, and the archive itself unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
    EXPECT_TRUE(test::read_file(tmp / "a.zip") == archive);
  }
}

void expect_extracts(const std::vector<ExtractCase>& cases) {
  for (const auto& c : cases) expect_extracts(c.name, test::build_zip(c.entries), c.expected, c.error);
}

TEST(Extract, EntryNamesBecomePlainPathsInsideTheStagingFolder) {
  const std::string deflated_hello = std::string("\x01\x05\x00\xfa\xff", 5) + "hello";
  ZipEntry damaged = zip_file("f.bin", "0123456789");
  damaged.plain = "0123456789";
  damaged.data[4] = 'X';
  ZipEntry bad_header = zip_file("second", "2");
  bad_header.bad_local_signature = true;
  ZipEntry unicode = zip_file("old name", "u");
  unicode.extra = test::unicode_path_extra("old name", "new \xE2\x80\x94 name");

  expect_extracts({
      {"leading and inner backslashes",
       {zip_file("\\top\\file.txt", "x")},
       {{"top/", ""}, {"top/file.txt", "x"}},
       ""},
      {"slashes only and dots only",
       {zip_file("///", "a"), zip_file("./.", "b"), zip_folder("/./"), zip_file("kept", "k")},
       {{"kept", "k"}},
       ""},
      {"parent components skip the entry, later entries still come",
       {zip_file("../evil", "e"), zip_file("a/../../evil", "e"), zip_folder("a/../"), zip_file("..", "e"),
        zip_file("after", "z")},
       {{"after", "z"}},
       ""},
      {"drive designators first or later",
       {zip_file("C:/evil", "e"), zip_file("c:evil", "e"), zip_file("a/D:/evil", "e"),
        zip_file("a\\x:y", "e"), zip_file("ok:", "o")},
       {{"ok:", "o"}},
       ""},
      {"dot components and doubled slashes dropped",
       {zip_file("a/./b//c.txt", "c")},
       {{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "c"}},
       ""},
      {"folder entries ending with either slash",
       {zip_folder("one\\"), zip_folder("two/"), zip_folder("\\three\\four\\")},
       {{"one/", ""}, {"two/", ""}, {"three/", ""}, {"three/four/", ""}},
       ""},
      {"parents of a file without folder entries",
       {zip_file("deep/er/file", "d")},
       {{"deep/", ""}, {"deep/er/", ""}, {"deep/er/file", "d"}},
       ""},
      {"the later of two entries for one path wins",
       {zip_file("x.txt", "first, longer"), zip_file("./x.txt", "B")},
       {{"x.txt", "B"}},
       ""},
      {"file over a folder",
       {zip_folder("d/"), zip_file("d", "x")},
       {{"d/", ""}},
       "create {}/d: Is a directory (os error 21)"},
      {"folder over a file",
       {zip_file("f", "x"), zip_folder("f/")},
       {{"f", "x"}},
       "mkdir {}/f: File exists (os error 17)"},
      {"a file where a parent folder must go",
       {zip_file("f", "x"), zip_file("f/g", "y")},
       {{"f", "x"}},
       "mkdir {}/f: File exists (os error 17)"},
      {"an encrypted entry fails even when its name is skipped; skipped entries are counted",
       {zip_file("kept", "k"), zip_file("../skipped", "s"), with_flags(zip_file("../x", "secret"), 1),
        zip_file("never", "n")},
       {{"kept", "k"}},
       "zip entry 2: unsupported Zip archive: Password required to decrypt file"},
      {"bzip2 and other methods are refused",
       {with_method(zip_file("b.bz2", "BZh9"), 12, "x")},
       {},
       "zip entry 0: unsupported Zip archive: Compression method not supported"},
      {"a damaged byte is written, then the checksum fails",
       {damaged},
       {{"f.bin", "0123X56789"}},
       "extract {}/f.bin: Invalid checksum"},
      {"a local header without its signature",
       {zip_file("first", "1"), bad_header},
       {{"first", "1"}},
       "zip entry 1: invalid Zip archive: Invalid local file header"},
      {"deflate data",
       {with_method(zip_file("h.txt", deflated_hello), 8, "hello")},
       {{"h.txt", "hello"}},
       ""},
      {"corrupt deflate data",
       {with_method(zip_file("h.txt", "\x07\x00\x00\x00"), 8, "hello")},
       {{"h.txt", ""}},
       "extract {}/h.txt: corrupt deflate stream"},
      {"deflate data without its final block",
       {with_method(zip_file("h.txt", std::string("\x00\x05\x00\xfa\xff", 5) + "hello"), 8, "hello")},
       {{"h.txt", "hello"}},
       "extract {}/h.txt: incomplete deflate stream"},
      {"an empty archive", {}, {}, ""},
      {"code page 437, UTF-8 and Unicode Path names",
       {zip_file("caf\x82\x94", "cp437"), with_flags(zip_file("caf\xC3\xA9", "utf8"), 0x800), unicode},
       {{"caf\xC3\xA9\xC3\xB6", "cp437"}, {"caf\xC3\xA9", "utf8"}, {"new \xE2\x80\x94 name", "u"}},
       ""},
  });
}

// Raw deflate data of `plain`, as a zip entry stores it; and what zlib makes of such data in one go,
// as far as it goes.
std::string deflate_raw(const std::string& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string inflate_raw(const std::string& data, std::size_t limit) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_NO_FLUSH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Entries larger than the pieces the data is inflated and written in: every piece reaches the file,
// also when the entry's data then fails.
TEST(Extract, LargeEntriesAreWrittenWhole) {
  std::string big, text;
  for (int i = 0; i < 300'007; ++i) big += static_cast<char>('a' + i % 23);
  for (std::uint32_t i = 0, x = 1; i < 300'007; ++i) {
    x = x * 1103515245 + 12345;
    text += static_cast<char>('a' + (x >> 16) % 26);
  }
  ZipEntry damaged = zip_file("bad.bin", big);
  damaged.plain = big;
  damaged.data[290'000] = '#';
  const std::string deflated = deflate_raw(text);
  const ZipEntry cut = with_method(zip_file("cut.z", deflated.substr(0, deflated.size() * 3 / 4)), 8, text);

  // All that could be inflated before the stream broke off, about three quarters of the text.
  const std::string part = inflate_raw(cut.data, text.size());
  EXPECT_GT(part.size(), text.size() / 2);
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    test::TempDir tmp;
    for (const char* folder : {"a", "b"}) fs::create_directories(tmp / folder);
    test::write_zip(tmp / "a.zip", {zip_file("big.bin", big), damaged});
    test::write_zip(tmp / "b.zip", {with_method(zip_file("text.z", deflated), 8, text), cut});
    EXPECT_EQ(extract_with(mode, tmp / "a.zip", tmp / "a").error(),
              fmt::format("extract {}/bad.bin: Invalid checksum", (tmp / "a").string()));
    EXPECT_EQ(extract_with(mode, tmp / "b.zip", tmp / "b").error(),
              fmt::format("extract {}/cut.z: incomplete deflate stream", (tmp / "b").string()));
    // Compared as a whole, so that a failure does not print the contents.
    EXPECT_TRUE(test::read_file(tmp / "a" / "big.bin") == big);
    EXPECT_TRUE(test::read_file(tmp / "a" / "bad.bin") == damaged.data);
    EXPECT_TRUE(test::read_file(tmp / "b" / "text.z") == text);
    EXPECT_TRUE(test::read_file(tmp / "b" / "cut.z") == part);
  }
}

// Data in front of an archive (a self-extracting program, for one) leaves the archive's offsets
// counting from its own first byte, and data after it is passed over: with either, an archive
// extracts exactly as it does alone, stored or deflated, with plain or ZIP64 end records.
TEST(Extract, ArchivesWithDataAroundThemExtractAsAlone) {
  std::string text;
  for (std::uint32_t i = 0, x = 7; i < 100'003; ++i) {
    x = x * 1103515245 + 12345;
    text += static_cast<char>('a' + (x >> 16) % 26);
  }
  const std::map<std::string, std::string> expected{
      {"game/", ""}, {"game/data/", ""}, {"game/run.exe", text}, {"game/data/a.pak", "pak"}};
  const std::vector<ZipEntry> stored{zip_folder("game/"), zip_file("game/run.exe", text),
                                     zip_file("game/data/a.pak", "pak")};
  const std::vector<ZipEntry> deflated{
      zip_folder("game/"), with_method(zip_file("game/run.exe", deflate_raw(text)), 8, text),
      with_method(zip_file("game/data/a.pak", deflate_raw("pak")), 8, "pak")};
  // A program's bytes, with the signatures of a zip archive's records among them.
  const auto program = [](std::size_t size) {
    std::string bytes = "MZ";
    while (bytes.size() < size) bytes += fmt::format("PK\x05\x06 PK\x01\x02 PK\x06\x07 {} ", bytes.size());
    bytes.resize(size);
    return bytes;
  };
  const std::string text_after(4096, 't');
  const std::string archive_before = test::build_zip({zip_file("game/other", "not this one")});

  struct Case {
    std::string name;
    std::string before, after;
  };
  std::vector<Case> cases{{"alone", "", ""},
                          {"4 KiB in front", program(4096), ""},
                          {"1 MiB in front", program(1 << 20), ""},
                          {"4 KiB after", "", text_after},
                          {"4 KiB in front and 4 KiB after", program(4096), text_after},
                          {"another archive in front", archive_before, ""}};
  for (const bool zip64 : {false, true}) {
    for (const auto* entries : {&stored, &deflated}) {
      const std::string archive = test::build_zip(*entries, zip64);
      for (const auto& c : cases) {
        expect_extracts(fmt::format("{}, {}, {}", c.name, entries == &stored ? "stored" : "deflated",
                                    zip64 ? "ZIP64" : "plain end record"),
                        c.before + archive + c.after, expected, "");
      }
    }
  }

  // Behind data in front, a damaged local header is still found at its entry, as it is when
  // something lies between the central directory and the end record; an empty archive stays empty.
  ZipEntry bad_header = zip_file("second", "2");
  bad_header.bad_local_signature = true;
  const std::vector<ZipEntry> damaged{zip_file("first", "1"), bad_header};
  std::string gap = test::build_zip(damaged);
  gap.insert(gap.size() - 22, "between");
  const std::map<std::string, std::string> damaged_archives{
      {"4 KiB in front, plain end record", program(4096) + test::build_zip(damaged)},
      {"4 KiB in front, ZIP64", program(4096) + test::build_zip(damaged, true)},
      {"a gap before the end record", gap}};
  for (const auto& [name, bytes] : damaged_archives) {
    expect_extracts(name, bytes, std::map<std::string, std::string>{{"first", "1"}},
                    "zip entry 1: invalid Zip archive: Invalid local file header");
  }
  for (const bool zip64 : {false, true}) {
    expect_extracts(fmt::format("empty, 4 KiB in front, {}", zip64 ? "ZIP64" : "plain end record"),
                    program(4096) + test::build_zip({}, zip64), std::map<std::string, std::string>{}, "");
  }
}

// A write that fails names the file and the system's text, whether it fails while the entry's data
// still comes or when the last of it is written out, and nothing after it is extracted.
TEST(Extract, AFailedWriteStopsTheExtraction) {
  for (const Mode& mode : MODES) {
    for (std::size_t size : {10, 300'007}) {
      SCOPED_TRACE(fmt::format("{}, {}", mode.name, size));
      test::TempDir tmp;
      const fs::path staging = tmp / "staging";
      fs::create_directories(staging);
      test::write_zip(tmp / "a.zip", {zip_file("big.bin", std::string(size, 'f')), zip_file("after", "a")});
      const FileSizeLimit limit(4);
      EXPECT_EQ(extract_with(mode, tmp / "a.zip", staging).error(),
                fmt::format("extract {}/big.bin: File too large (os error 27)", staging.string()));
      EXPECT_EQ(test::read_file(staging / "big.bin"), "ffff");
      EXPECT_FALSE(fs::exists(staging / "after"));
    }
  }
}

TEST(Extract, ArchivesThatCannotBeRead) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    test::TempDir tmp;
    fs::create_directories(tmp / "staging");
    EXPECT_EQ(extract_with(mode, tmp / "absent.zip", tmp / "staging").error(),
              "open zip: No such file or directory (os error 2)");
    test::write_file(tmp / "text.zip", "this is not an archive, only some text that is long enough");
    EXPECT_EQ(extract_with(mode, tmp / "text.zip", tmp / "staging").error(),
              "read zip: invalid Zip archive: Not a zip archive");
    EXPECT_TRUE(tree(tmp / "staging").empty());
  }
}

// Archives written by other tools: the zip program (deflate, folder entries) and Python's zipfile
// (ZIP64 end records, for more than 65,535 entries).
TEST(Extract, ReadsArchivesOfOtherTools) {
  test::TempDir tmp;
  test::write_file(tmp / "src" / "game.exe", std::string(100'000, 'g'));
  test::write_file(tmp / "src" / ".hidden", "h");
  test::write_file(tmp / "src" / "data" / "maps" / "one.pak", "one");
  fs::create_directories(tmp / "src" / "empty");
  ASSERT_EQ(std::system(fmt::format("cd '{}' && zip -qr ../tool.zip .", (tmp / "src").string()).c_str()), 0);
  expect_extracts("the zip program's archive", test::read_file(tmp / "tool.zip"), tree(tmp / "src"), "");

  // The second archive is the first with the signature of the last entry's local header damaged.
  const std::string script = fmt::format(
      "import shutil, zipfile\n"
      "with zipfile.ZipFile('{0}/many.zip', 'w') as z:\n"
      "    z.writestr('first.txt', b'first' * 1000, zipfile.ZIP_DEFLATED)\n"
      "    for i in range(65536): z.writestr(f'x{{i}}/../', b'')\n"
      "    z.writestr('d/last.txt', b'last')\n"
      "    offset = z.getinfo('d/last.txt').header_offset\n"
      "shutil.copy('{0}/many.zip', '{0}/damaged.zip')\n"
      "with open('{0}/damaged.zip', 'r+b') as f:\n"
      "    f.seek(offset)\n"
      "    f.write(b'PK\\x03\\x05')\n",
      tmp.path().string());
  test::write_file(tmp / "make.py", script);
  ASSERT_EQ(std::system(fmt::format("python3 '{}'", (tmp / "make.py").string()).c_str()), 0);
  std::string first;
  for (int i = 0; i < 1000; ++i) first += "first";
  const std::map<std::string, std::string> expected{{"first.txt", first}, {"d/", ""}, {"d/last.txt", "last"}};
  expect_extracts("Python's archive", test::read_file(tmp / "many.zip"), expected, "");
  expect_extracts("Python's archive, damaged", test::read_file(tmp / "damaged.zip"),
                  std::map<std::string, std::string>{{"first.txt", first}},
                  "zip entry 65537: invalid Zip archive: Invalid local file header");
}

// Letters from a small generator: data that differs from entry to entry, of any size.
std::string letters(std::size_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(size);
  for (std::uint32_t x = seed; out.size() < size;) {
    x = x * 1103515245 + 12345;
    out += static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

// A stored entry whose data has one byte changed after its CRC-32 was taken.
ZipEntry damaged(std::string name, std::string data) {
  ZipEntry e = zip_file(std::move(name), data);
  e.plain = data;
  e.data[data.size() / 2] ^= 0x20;
  return e;
}

// A failing entry among others, whatever order the workers write in (largest first) and whatever the
// pass in archive order made for later entries: the text is the first failure's in archive order, and
// the staging folder holds exactly what unpacking one entry after the other leaves, every entry before
// the failing one whole and nothing after it, not even a folder.
TEST(Extract, TheFirstFailingEntryInArchiveOrderDecidesTheText) {
  const std::string big = letters(400'000, 1), small = "small data", large = letters(600'000, 2);
  const ZipEntry bad = damaged("a", small);
  const ZipEntry corrupt = with_method(zip_file("c.z", "\x07\x00\x00\x00"), 8, "hello");
  const ZipEntry encrypted = with_flags(zip_file("secret", "s"), 1);
  ZipEntry bad_header = zip_file("header", "h");
  bad_header.bad_local_signature = true;
  std::vector<ZipEntry> many;
  for (int i = 0; i < 40; ++i) many.push_back(damaged(fmt::format("f{:02}", i), letters(1000 * (i + 1), i)));

  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;                        // "{}" stands for the staging folder
    std::map<std::string, std::string> left;  // what the staging folder then holds, in every mode
    std::optional<rlim_t> file_size_limit = std::nullopt;
  };
  const Case cases[] = {
      {.name = "two damaged entries, the later one larger",
       .entries = {bad, damaged("b", big)},
       .error = "extract {}/a: Invalid checksum",
       .left = {{"a", bad.data}}},
      {.name = "a corrupt deflate stream before a damaged larger entry and a failed write",
       .entries = {zip_file("first", big), corrupt, damaged("d", big), zip_file("large.bin", large)},
       .error = "extract {}/c.z: corrupt deflate stream",
       .left = {{"first", big}, {"c.z", ""}},
       .file_size_limit = 500'000},
      {.name = "a failed write before a damaged larger entry",
       .entries = {zip_file("ok", small), zip_file("large.bin", large), damaged("d", letters(900'000, 3))},
       .error = "extract {}/large.bin: File too large (os error 27)",
       .left = {{"ok", small}, {"large.bin", large.substr(0, 500'000)}},
       .file_size_limit = 500'000},
      {.name = "a damaged entry before a refused one",
       .entries = {bad, encrypted},
       .error = "extract {}/a: Invalid checksum",
       .left = {{"a", bad.data}}},
      {.name = "a refused entry before a damaged one",
       .entries = {zip_file("ok", small), encrypted, damaged("d", big)},
       .error = "zip entry 1: unsupported Zip archive: Password required to decrypt file",
       .left = {{"ok", small}}},
      {.name = "a damaged entry before a local header without its signature",
       .entries = {bad, bad_header, zip_file("after", big)},
       .error = "extract {}/a: Invalid checksum",
       .left = {{"a", bad.data}}},
      {.name = "a damaged entry before folders of later entries",
       .entries = {bad, zip_folder("later/"), zip_file("deep/er/f", big)},
       .error = "extract {}/a: Invalid checksum",
       .left = {{"a", bad.data}}},
      {.name = "a damaged entry before a folder that cannot be made",
       .entries = {bad, zip_file(TOO_LONG + "/x", big)},
       .error = "extract {}/a: Invalid checksum",
       .left = {{"a", bad.data}}},
      {.name = "a folder that cannot be made before a damaged entry",
       .entries = {zip_file("ok", small), zip_folder(TOO_LONG + "/"), damaged("d", big)},
       .error = "mkdir {}/" + TOO_LONG + ": File name too long (os error 36)",
       .left = {{"ok", small}}},
      {.name = "a file that cannot be created before a damaged larger one",
       .entries = {zip_file("ok", small), zip_file(TOO_LONG, small), damaged("d", big)},
       .error = "create {}/" + TOO_LONG + ": File name too long (os error 36)",
       .left = {{"ok", small}}},
      {.name = "a damaged entry before a file that cannot be created",
       .entries = {bad, zip_file(TOO_LONG, big)},
       .error = "extract {}/a: Invalid checksum",
       .left = {{"a", bad.data}}},
      {.name = "forty damaged entries, each larger than the one before",
       .entries = many,
       .error = "extract {}/f00: Invalid checksum",
       .left = {{"f00", many.front().data}}},
  };
  for (const auto& c : cases) {
    for (const Mode& mode : MODES) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, mode.name));
      test::TempDir tmp;
      const fs::path staging = tmp / "staging";
      fs::create_directories(staging);
      test::write_zip(tmp / "a.zip", c.entries);
      {
        const FileSizeLimit limit(c.file_size_limit);
        EXPECT_EQ(extract_with(mode, tmp / "a.zip", staging).error(),
                  fmt::format(fmt::runtime(c.error), staging.string()));
      }
      // Compared as a whole, so that a failure does not print large contents.
      const auto left = tree(staging);
      EXPECT_TRUE(left == c.left) << testing::PrintToString(left).substr(0, 2000);
      EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
    }
  }
}

TEST(Extract, RepeatedNamesKeepTheLaterEntry) {
  const std::string big = letters(300'000, 2);
  const ZipEntry bad = damaged("x", "abcdef");
  expect_extracts({
      {"three entries for one path, the first the largest",
       {zip_file("x", big), zip_file("./x", "B"), zip_file("y", "y"), zip_file("x", "third")},
       {{"x", "third"}, {"y", "y"}},
       ""},
      {"a repeated folder and a file in it written twice",
       {zip_folder("d/"), zip_file("d/f", "1"), zip_folder("d//"), zip_file("\\d\\f", "2")},
       {{"d/", ""}, {"d/f", "2"}},
       ""},
      {"the earlier entry of a repeated name fails: the later one is not written",
       {bad, zip_file("x", big)},
       {{"x", bad.data}},
       "extract {}/x: Invalid checksum"},
  });
}

// Names that put a file where a folder must go, or the reverse, in either order: the texts and what
// is left are those of unpacking one entry after the other.
TEST(Extract, FilesWhereFoldersMustGoFailAsOneAfterTheOther) {
  const ZipEntry bad = damaged("a", "abcdef");
  expect_extracts({
      {"an earlier file's parent folder, then a file of its name",
       {zip_file("d/e", "1"), zip_file("d", "2"), zip_file("z", "never")},
       {{"d/", ""}, {"d/e", "1"}},
       "create {}/d: Is a directory (os error 21)"},
      {"a deep parent folder, then a file of its name",
       {zip_file("a/b/c/d", "1"), zip_file("a/b", "2")},
       {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/d", "1"}},
       "create {}/a/b: Is a directory (os error 21)"},
      {"a file, then a folder entry below it",
       {zip_file("a/b", "1"), zip_folder("a/b/c/")},
       {{"a/", ""}, {"a/b", "1"}},
       "mkdir {}/a/b/c: Not a directory (os error 20)"},
      {"a folder entry and a file that are one path only after the name rules",
       {zip_folder("x/./"), zip_file("\\x", "1")},
       {{"x/", ""}},
       "create {}/x: Is a directory (os error 21)"},
      {"a damaged entry before the clash decides the text",
       {bad, zip_file("f", "x"), zip_file("f/g", "y")},
       {{"a", bad.data}},
       "extract {}/a: Invalid checksum"},
      {"names that differ in case only do not clash",
       {zip_file("D", "1"), zip_file("d/e", "2")},
       {{"D", "1"}, {"d/", ""}, {"d/e", "2"}},
       ""},
  });
}

// The sizes the central directory records for entry `n` of an archive: stored, then decompressed.
std::string with_recorded_sizes(std::string archive, std::size_t n, std::uint32_t stored,
                                std::uint32_t size) {
  const auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(archive[at + i]);
    return v;
  };
  std::size_t at = le(archive.size() - 22 + 16, 4);
  for (std::size_t i = 0; i < n; ++i) at += 46 + le(at + 28, 2) + le(at + 30, 2) + le(at + 32, 2);
  for (int i = 0; i < 4; ++i) {
    archive[at + 20 + i] = static_cast<char>(stored >> 8 * i);
    archive[at + 24 + i] = static_cast<char>(size >> 8 * i);
  }
  return archive;
}

// Workers read an entry's stored bytes by position in the file, without libzip; they must give the
// very bytes, checks and failures of libzip's reading, which unpacking one entry after the other
// uses: stored entries' recorded sizes, entries without stored bytes, and stored bytes that run past
// the end of the file.
TEST(Extract, DataReadByPositionMatchesTheReader) {
  const std::string text = letters(300'000, 3);
  const ZipEntry deflated = with_method(zip_file("d", deflate_raw("hello hello")), 8, "hello hello");
  // The second entry's stored bytes run on into the central directory and past the end of the file.
  const std::string past_end = with_recorded_sizes(
      test::build_zip({zip_file("a", "first"), zip_file("b", "hello")}), 1, 100'000, 100'000);
  const std::string large_past_end = with_recorded_sizes(
      test::build_zip({zip_file("a", "first"), zip_file("b", text)}), 1, 700'000, 700'000);
  const std::string cut_past_end = with_recorded_sizes(
      test::build_zip(
          {zip_file("a", "first"), with_method(zip_file("b", deflate_raw(text).substr(0, 1000)), 8, text)}),
      1, 100'000, static_cast<std::uint32_t>(text.size()));
  // Where the second entry's data begins: after the first entry and the second's 31-byte header.
  const std::size_t second = 30 + 1 + 5 + 30 + 1;

  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::map<std::string, std::string>> expected;  // none: as one entry after the other
    std::string error;
  };
  const Case cases[] = {
      {"a stored entry whose recorded size differs from its stored bytes",
       with_recorded_sizes(test::build_zip({zip_file("s", "hello")}), 0, 5, 7),
       {{{"s", "hello"}}},
       "extract {}/s: invalid Zip archive: Zip archive inconsistent"},
      {"a damaged stored entry whose recorded size differs too",
       with_recorded_sizes(test::build_zip({damaged("s", "hello")}), 0, 5, 9),
       {{{"s", damaged("s", "hello").data}}},
       "extract {}/s: Invalid checksum"},
      {"a stored entry without stored bytes but with a recorded size",
       with_recorded_sizes(test::build_zip({zip_file("e", "")}), 0, 0, 5),
       {{{"e", ""}}},
       ""},
      {"a deflated entry without stored bytes",
       test::build_zip({with_method(zip_file("d", ""), 8, "")}),
       {{{"d", ""}}},
       "extract {}/d: incomplete deflate stream"},
      {"a deflated entry whose recorded size is wrong",
       with_recorded_sizes(test::build_zip({deflated}), 0, static_cast<std::uint32_t>(deflated.data.size()),
                           3),
       {{{"d", "hello hello"}}},
       ""},
      {"stored bytes that run past the end of the file",
       past_end,
       {{{"a", "first"}, {"b", past_end.substr(second)}}},
       "extract {}/b: invalid Zip archive: Premature end of file"},
      {"stored bytes in several pieces that run past the end of the file",
       large_past_end,
       {{{"a", "first"}, {"b", large_past_end.substr(second)}}},
       "extract {}/b: invalid Zip archive: Premature end of file"},
      {"a deflate stream that ends before its stored bytes, which run past the end of the file",
       with_recorded_sizes(test::build_zip({zip_file("a", "first"), deflated}), 1, 100'000, 11),
       {{{"a", "first"}, {"d", "hello hello"}}},
       ""},
      {"a deflate stream cut short, its stored bytes running past the end of the file", cut_past_end,
       std::nullopt, "extract {}/b: corrupt deflate stream"},
  };
  for (const auto& c : cases) expect_extracts(c.name, c.archive, c.expected, c.error);
}

// An archive of thousands of entries, stored and deflated, small and large, with folder entries,
// skipped and repeated names, unpacks byte for byte as it does one entry after the other.
TEST(Extract, ThousandsOfEntriesUnpackAsOneAfterTheOther) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    if (i % 50 == 0) entries.push_back(zip_folder(fmt::format("empty{}/", i)));
    if (i % 97 == 0) entries.push_back(zip_file(fmt::format("../out{}", i), "skipped"));
    const std::string name =
        i % 100 == 7 ? "repeated/same.bin" : fmt::format("d{}/e{}/f{:04}.bin", i % 7, i % 13, i);
    const std::string data = letters(i % 20 == 0 ? 40'000 + i : i % 700, i);
    entries.push_back(i % 3 == 0 ? with_method(zip_file(name, deflate_raw(data)), 8, data)
                                 : zip_file(name, data));
  }
  test::TempDir tmp;
  test::write_zip(tmp / "a.zip", entries);
  fs::create_directories(tmp / "reference");
  ASSERT_TRUE(install::extract_archive(tmp / "a.zip", tmp / "reference", 0).ok());
  const auto reference = tree(tmp / "reference");
  EXPECT_GT(reference.size(), 3000u);
  EXPECT_EQ(reference.at("repeated/same.bin"), letters(2907 % 700, 2907));
  for (const unsigned workers : {1u, 3u, 8u}) {
    const fs::path staging = tmp / fmt::format("staging{}", workers);
    fs::create_directories(staging);
    const Status status = install::extract_archive(tmp / "a.zip", staging, workers);
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(tree(staging) == reference) << workers;
  }
}

// One worker per core the thread may run on, as `taskset` limits them, and no more than 8.
TEST(Extract, OneWorkerPerUsableCoreAtMostEight) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(install::extraction_workers(), static_cast<unsigned>(std::min(CPU_COUNT(&cpus), 8)));
  const test::OnOneCore one;
  EXPECT_EQ(install::extraction_workers(), 1u);
}

}  // namespace
}  // namespace vq
