// The installed client's record: version.txt and install.json read and written, the executable they name, and
// the damaged names and links that the check of a stored client finds.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "install/record.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// The error text installed_executable gives whenever install.json is absent, unreadable or not a
// valid record, and also when the data folder cannot be used; the cases below compare against this
// exact text.
constexpr const char* NO_CLIENT = "no client installed — run an update first";

// A data folder of its own for every test.
class InstallRecord : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Points the data folder at a fresh temporary folder for as long as the fixture lives, so each
  // test sees only the client folder it builds itself.
  test::ScopedEnv env{"VANTOR_QUELL_DATA_DIR", (tmp / "data").string()};
  fs::path client() const { return tmp / "data" / "client"; }
  // The client folder, held as an installation holds it.
  Folder held_client() const {
    // The folder is created first so that Folder::open has something to open; the dereference on
    // the next line relies on that open succeeding.
    fs::create_directories(client());
    return *Folder::open(client());
  }
};

TEST_F(InstallRecord, ClientDirIsCreatedOnUse) {
  // client_dir answers the client folder below the data folder and creates it when it is missing.
  auto dir = install::client_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, client());
  EXPECT_TRUE(fs::is_directory(client()));

  fs::remove_all(client());
  // A plain file now takes the folder's place, so the creation fails; the expected text is the
  // step prefix followed by the system message and its number.
  test::write_file(client(), "not a folder");
  EXPECT_EQ(install::client_dir().error(), "create client dir: File exists (os error 17)");
}

TEST_F(InstallRecord, ReadsTheTrimmedVersion) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> expected;
  } cases[] = {
      {" 1.4.2\r\n", "1.4.2"},      {"2.0.0", "2.0.0"},          {" \t\r\n", std::nullopt},
      {"", std::nullopt},           {"1.0\xFF\n", std::nullopt},  // not UTF-8
      {std::nullopt, std::nullopt},                               // missing
  };
  for (const auto& c : cases) {
    // Each case starts with no client folder at all, so the case without content tests a missing
    // version.txt.
    fs::remove_all(client());
    if (c.content) test::write_file(client() / "version.txt", *c.content);
    // The answer is the content with surrounding white space removed; content that is blank, empty
    // or not valid UTF-8 answers nullopt, the same as a missing file.
    EXPECT_EQ(install::read_installed_version(), c.expected) << c.content.value_or("(missing)");
  }
}

TEST_F(InstallRecord, InstalledExecutableFollowsTheRecord) {
  // Both a real file and a real folder exist, so the record may name either and still pass the
  // existence check.
  test::write_file(client() / "bin" / "game.exe", "program");
  fs::create_directories(client() / "app.folder");
  const std::string bin = (client() / "bin" / "game.exe").string();
  // Builds the error expected when the executable named by the record does not exist below the
  // client folder.
  const auto missing_at = [](const std::string& path) {
    return fmt::format("installed executable missing at {} (re-download required)", path);
  };
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::string expected;  // the path answered, or the error text
    bool ok;
  } cases[] = {
      {"plain",
       R"({"version":"1","executable":"bin/game.exe","platform":"windows-x86_64","runtime_dir":null})", bin,
       true},
      {"extra member, runtime_dir missing",
       R"({"executable":"bin/game.exe","extra":{"deep":[1,{"x":null}]},"platform":"p","version":"1"})", bin,
       true},
      {"runtime_dir a text",
       R"({"version":"1","executable":"bin/game.exe","platform":"p","runtime_dir":"rt"})", bin, true},
      {"positional form", R"(["1","bin/game.exe","p",null])", bin, true},
      {"surrounding white space",
       " \r\n\t{\"version\":\"1\",\"executable\":\"bin/game.exe\",\"platform\":\"p\"}\n ", bin, true},
      {"windows separators", R"({"version":"1","executable":"bin\\game.exe","platform":"p"})", bin, true},
      {"a folder counts", R"({"version":"1","executable":"app.folder","platform":"p"})",
       (client() / "app.folder").string(), true},
      {"deleted program", R"({"version":"1","executable":"bin/gone.exe","platform":"p"})",
       missing_at((client() / "bin" / "gone.exe").string()), false},
      {"absolute", R"({"version":"1","executable":"/bin/sh","platform":"p"})",
       missing_at(client().string() + "//bin/sh"), false},
      {"rooted by backslash", R"({"version":"1","executable":"\\bin\\sh","platform":"p"})",
       missing_at(client().string() + "/\\bin\\sh"), false},
      {"drive", R"({"version":"1","executable":"C:game.exe","platform":"p"})",
       missing_at(client().string() + "/C:game.exe"), false},
      {"parent component",
       R"({"version":"1","executable":"bin/../../data/client/bin/game.exe","platform":"p"})",
       missing_at(client().string() + "/bin/../../data/client/bin/game.exe"), false},
      {"missing platform", R"({"version":"1","executable":"bin/game.exe"})", NO_CLIENT, false},
      {"runtime_dir a number",
       R"({"version":"1","executable":"bin/game.exe","platform":"p","runtime_dir":5})", NO_CLIENT, false},
      {"version a number", R"({"version":1,"executable":"bin/game.exe","platform":"p"})", NO_CLIENT, false},
      {"member twice", R"({"version":"1","version":"2","executable":"bin/game.exe","platform":"p"})",
       NO_CLIENT, false},
      {"trailing text", R"({"version":"1","executable":"bin/game.exe","platform":"p"} x)", NO_CLIENT, false},
      {"not UTF-8", "{\"version\":\"\xFF\",\"executable\":\"bin/game.exe\",\"platform\":\"p\"}", NO_CLIENT,
       false},
      {"no record", std::nullopt, NO_CLIENT, false},
  };
  // The trace names the failing case, since every case shares these assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's record is removed, and a new one is written only when the case has one,
    // so "no record" really finds no file.
    fs::remove(client() / "install.json");
    if (c.record) test::write_file(client() / "install.json", *c.record);
    auto program = install::installed_executable();
    // Successful cases compare the answered path; failing cases compare the full error text.
    if (c.ok) {
      ASSERT_TRUE(program.ok()) << program.error();
      EXPECT_EQ(program->string(), c.expected);
    } else {
      ASSERT_FALSE(program.ok());
      EXPECT_EQ(program.error(), c.expected);
    }
  }
}

TEST_F(InstallRecord, WritesExactBytes) {
  // version.txt holds the version followed by exactly one newline.
  ASSERT_TRUE(install::write_version_file(held_client(), "1.2.3").ok());
  EXPECT_EQ(test::read_file(client() / "version.txt"), "1.2.3\n");

  ASSERT_TRUE(install::write_install_meta(held_client(),
                                          {"1.2.3", "bin\\game \"x\".exe", "windows-x86_64", std::nullopt})
                  .ok());
  // install.json is written with two-space indentation, members in the order version, executable,
  // platform, runtime_dir, the backslash and quotes escaped, nullopt written as null, and no
  // newline after the closing brace.
  EXPECT_EQ(test::read_file(client() / "install.json"),
            "{\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"executable\": \"bin\\\\game \\\"x\\\".exe\",\n"
            "  \"platform\": \"windows-x86_64\",\n"
            "  \"runtime_dir\": null\n"
            "}");

  // The record written is the record read back.
  test::write_file(client() / "bin" / "game \"x\".exe", "program");
  // Reading back undoes the escaping and treats the stored backslash as a separator, so the answer
  // is bin/game "x".exe below the client folder.
  auto program = install::installed_executable();
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(*program, client() / "bin" / "game \"x\".exe");
}

TEST_F(InstallRecord, WriteFailuresCarryTheSystemText) {
  // Folders standing where the record files belong make both writes fail with the system's "Is a
  // directory" text.
  fs::create_directories(client() / "version.txt");
  fs::create_directories(client() / "install.json");
  EXPECT_EQ(install::write_version_file(held_client(), "1").error(),
            "write version: Is a directory (os error 21)");
  EXPECT_EQ(install::write_install_meta(held_client(), {"1", "a", "p", std::nullopt}).error(),
            "write install meta: Is a directory (os error 21)");
}

TEST_F(InstallRecord, DamagedWhenAnyNameBelowHoldsABackslash) {
  // A client holding no names at all is not damaged.
  EXPECT_FALSE(install::client_files_damaged());  // empty, freshly created

  test::write_file(client() / "bin" / "game.exe", "p");
  test::write_file(client() / "data" / "deep" / "plain.pak", "p");
  // A link back up the tree must not make the walk run forever.
  fs::create_directory_symlink(client(), client() / "data" / "loop");
  // A link whose target does not exist must not stop the walk or count as damage.
  fs::create_directory_symlink(tmp / "nowhere", client() / "dangling");
  // Only ordinary names and two links so far, so nothing is damaged.
  EXPECT_FALSE(install::client_files_damaged());

  test::write_file(client() / "data" / "deep" / "Game\\maps\\one.pak", "p");
  // One file name holding backslashes, two folders deep, is enough to mark the client damaged.
  EXPECT_TRUE(install::client_files_damaged());
  // The file is removed so the next check shows that a folder name alone also counts.
  fs::remove(client() / "data" / "deep" / "Game\\maps\\one.pak");

  fs::create_directories(client() / "bin" / "sub\\folder");
  EXPECT_TRUE(install::client_files_damaged());
}

TEST_F(InstallRecord, LinksAreEntriesOfTheirOwnNeverEntered) {
  // What a link leads to is not part of the client, however odd its names.
  test::write_file(tmp / "elsewhere" / "odd\\name", "p");
  fs::create_directories(client());
  fs::create_directory_symlink(tmp / "elsewhere", client() / "data");
  fs::create_symlink(tmp / "elsewhere" / "odd\\name", client() / "file-link");
  // Neither the folder link nor the file link is followed, so the backslash name they reach does
  // not count.
  EXPECT_FALSE(install::client_files_damaged());

  // A link's own name counts as any other name.
  fs::create_directory_symlink(tmp / "elsewhere", client() / "bin\\link");
  // This link's own name holds a backslash and is flagged, even though it leads to the same place
  // as the first link.
  EXPECT_TRUE(install::client_files_damaged());
}

TEST_F(InstallRecord, AnUnusableDataFolderMeansNoClient) {
  // A plain file where the data folder belongs must not turn into errors: each query answers as if
  // no client were installed.
  test::write_file(tmp / "data", "a file where the data folder should be");
  EXPECT_EQ(install::installed_executable().error(), NO_CLIENT);
  EXPECT_EQ(install::read_installed_version(), std::nullopt);
  EXPECT_FALSE(install::client_files_damaged());
}

// install.json is read in one pass: of a syntax fault and a member of the wrong kind, missing or
// repeated, the one that comes first in the text is reported. Each pair: the record's fault before a
// syntax fault, then the mirror, a syntax fault before the record's fault.
TEST(InstallRecordRead, FirstViolationInTheTextDecides) {
  struct Case {
    std::string text, result;
  } cases[] = {
      {R"({"version":1} x)", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"notes":[1 2],"version":1})", "expected `,` or `]` at line 1 column 13"},
      {R"({"version":"1","executable":"e","runtime_dir":null} x)",
       "missing field `platform` at line 1 column 51"},
      {R"({"version":"1","executable":"e","runtime_dir":null)",
       "EOF while parsing an object at line 1 column 50"},
      {R"({"version":"1","version":"2", )", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1" "version":"2"})", "expected `,` or `}` at line 1 column 16"},
      {R"(["1","e",2,null])", "invalid type: integer `2`, expected a string at line 1 column 10"},
      {R"(["1","e","w",null,[1 2]])", "trailing characters at line 1 column 19"},
      {"{\"notes\":\"a\tb\",\"version\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"notes\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& c : cases) {
    // The result converts to true on success; a successful parse is shown as "read" so that every
    // case compares a single string.
    auto meta = install::parse_install_meta(c.text);
    // For example, the tab in the notes text comes after the 11 characters {"notes":"a, so it is
    // reported at column 12.
    EXPECT_EQ(meta ? "read" : meta.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace vq
