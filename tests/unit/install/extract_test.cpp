#include "install/extract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

struct ExtractCase {
  const char* name;
  std::vector<ZipEntry> entries;
  std::map<std::string, std::string> expected;
  std::string error;  // "{}" stands for the staging folder
};

TEST(Extract, EntryNamesBecomePlainPathsInsideTheStagingFolder) {
  const std::string deflated_hello = std::string("\x01\x05\x00\xfa\xff", 5) + "hello";
  ZipEntry damaged = zip_file("f.bin", "0123456789");
  damaged.plain = "0123456789";
  damaged.data[4] = 'X';
  ZipEntry bad_header = zip_file("second", "2");
  bad_header.bad_local_signature = true;
  ZipEntry unicode = zip_file("old name", "u");
  unicode.extra = test::unicode_path_extra("old name", "new \xE2\x80\x94 name");

  const ExtractCase cases[] = {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path staging = tmp / "staging";
    fs::create_directories(staging);
    test::write_zip(tmp / "a.zip", c.entries);
    const std::string archive_bytes = test::read_file(tmp / "a.zip");

    const Status status = install::extract_archive(tmp / "a.zip", staging);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      EXPECT_EQ(status.error(), fmt::format(fmt::runtime(c.error), staging.string()));
    }
    EXPECT_EQ(tree(staging), c.expected);
    // Nothing outside the staging folder, and the archive itself unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(test::read_file(tmp / "a.zip"), archive_bytes);
  }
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

  test::TempDir tmp;
  for (const char* folder : {"a", "b"}) fs::create_directories(tmp / folder);
  test::write_zip(tmp / "a.zip", {zip_file("big.bin", big), damaged});
  test::write_zip(tmp / "b.zip", {with_method(zip_file("text.z", deflated), 8, text), cut});
  EXPECT_EQ(install::extract_archive(tmp / "a.zip", tmp / "a").error(),
            fmt::format("extract {}/bad.bin: Invalid checksum", (tmp / "a").string()));
  EXPECT_EQ(install::extract_archive(tmp / "b.zip", tmp / "b").error(),
            fmt::format("extract {}/cut.z: incomplete deflate stream", (tmp / "b").string()));
  // Compared as a whole, so that a failure does not print the contents.
  EXPECT_TRUE(test::read_file(tmp / "a" / "big.bin") == big);
  EXPECT_TRUE(test::read_file(tmp / "a" / "bad.bin") == damaged.data);
  EXPECT_TRUE(test::read_file(tmp / "b" / "text.z") == text);
  // All that could be inflated before the stream broke off, about three quarters of the text.
  const std::string part = inflate_raw(cut.data, text.size());
  EXPECT_GT(part.size(), text.size() / 2);
  EXPECT_TRUE(test::read_file(tmp / "b" / "cut.z") == part);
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
        SCOPED_TRACE(fmt::format("{}, {}, {}", c.name, entries == &stored ? "stored" : "deflated",
                                 zip64 ? "ZIP64" : "plain end record"));
        test::TempDir tmp;
        fs::create_directories(tmp / "staging");
        test::write_file(tmp / "a.zip", c.before + archive + c.after);
        const Status status = install::extract_archive(tmp / "a.zip", tmp / "staging");
        EXPECT_TRUE(status.ok()) << status.error();
        // Compared as a whole, so that a failure does not print the contents.
        EXPECT_TRUE(tree(tmp / "staging") == expected);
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
    SCOPED_TRACE(name);
    test::TempDir tmp;
    fs::create_directories(tmp / "staging");
    test::write_file(tmp / "a.zip", bytes);
    EXPECT_EQ(install::extract_archive(tmp / "a.zip", tmp / "staging").error(),
              "zip entry 1: invalid Zip archive: Invalid local file header");
    EXPECT_EQ(tree(tmp / "staging"), (std::map<std::string, std::string>{{"first", "1"}}));
  }
  for (const bool zip64 : {false, true}) {
    test::TempDir tmp;
    fs::create_directories(tmp / "staging");
    test::write_file(tmp / "a.zip", program(4096) + test::build_zip({}, zip64));
    EXPECT_TRUE(install::extract_archive(tmp / "a.zip", tmp / "staging").ok()) << zip64;
    EXPECT_TRUE(tree(tmp / "staging").empty()) << zip64;
  }
}

// A write that fails names the file and the system's text, whether it fails while the entry's data
// still comes or when the last of it is written out; nothing after it is extracted.
TEST(Extract, AFailedWriteStopsTheExtraction) {
  for (std::size_t size : {10, 300'007}) {
    SCOPED_TRACE(size);
    test::TempDir tmp;
    const fs::path staging = tmp / "staging";
    fs::create_directories(staging);
    fs::create_symlink("/dev/full", staging / "full.bin");
    test::write_zip(tmp / "a.zip", {zip_file("full.bin", std::string(size, 'f')), zip_file("after", "a")});
    EXPECT_EQ(install::extract_archive(tmp / "a.zip", staging).error(),
              fmt::format("extract {}/full.bin: No space left on device (os error 28)", staging.string()));
    EXPECT_FALSE(fs::exists(staging / "after"));
  }
}

TEST(Extract, ArchivesThatCannotBeRead) {
  test::TempDir tmp;
  fs::create_directories(tmp / "staging");
  EXPECT_EQ(install::extract_archive(tmp / "absent.zip", tmp / "staging").error(),
            "open zip: No such file or directory (os error 2)");
  test::write_file(tmp / "text.zip", "this is not an archive, only some text that is long enough");
  EXPECT_EQ(install::extract_archive(tmp / "text.zip", tmp / "staging").error(),
            "read zip: invalid Zip archive: Not a zip archive");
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
  fs::create_directories(tmp / "a");
  const Status status = install::extract_archive(tmp / "tool.zip", tmp / "a");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(tree(tmp / "a"), tree(tmp / "src"));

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
  fs::create_directories(tmp / "b");
  const Status many = install::extract_archive(tmp / "many.zip", tmp / "b");
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(tree(tmp / "b"), expected);
  fs::create_directories(tmp / "c");
  EXPECT_EQ(install::extract_archive(tmp / "damaged.zip", tmp / "c").error(),
            "zip entry 65537: invalid Zip archive: Invalid local file header");
  EXPECT_EQ(tree(tmp / "c"), (std::map<std::string, std::string>{{"first.txt", first}}));
}

}  // namespace
}  // namespace vq
