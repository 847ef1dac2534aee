// Installing an unpacked client: the hoisting of a single top folder, the swap of staging, client and backup
// folders, what a failed step leaves, and the leftovers it removes.

#include "install/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "install/extract.hpp"
#include "install/record.hpp"
#include "install/rename.hpp"
#include "product/data_dir.hpp"
#include "support/support.hpp"
#include "support/zip_builder.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using test::tree;
using test::zip_file;
using test::zip_folder;

// ---- Hoisting ---------------------------------------------------------------------------------

Status hoist(const fs::path& staging, std::string_view executable) {
  // Opening the staging folder may fail; that failure is returned unchanged, with no hoist prefix,
  // as the absent-folder check below expects.
  auto folder = Folder::open(staging);
  if (!folder) return folder.failure();
  return install::hoist_single_folder(*folder, executable);
}

TEST(Hoist, MovesTheContentsOfASingleTopFolderUp) {
  test::TempDir tmp;
  test::write_file(tmp / "Game" / "bin" / "game.exe", "p");
  test::write_file(tmp / "Game" / ".hidden", "h");
  fs::create_directories(tmp / "Game" / "empty");
  // The top folder Game goes away and everything in it moves up, hidden file and empty folder
  // included.
  ASSERT_TRUE(hoist(tmp.path(), "bin/game.exe").ok());
  // tree lists folders with a trailing slash and an empty content.
  EXPECT_EQ(tree(tmp.path()), (std::map<std::string, std::string>{
                                  {"bin/", ""}, {"bin/game.exe", "p"}, {".hidden", "h"}, {"empty/", ""}}));
}

TEST(Hoist, ChangesNothingUnlessOneFolderHoldsTheProgram) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // a trailing slash makes a folder
  } cases[] = {
      {"a folder and a file", {{"Game/game.exe", "p"}, {"readme.txt", "r"}}},
      {"one folder without the program", {{"Game/other.exe", "p"}}},
      {"one file", {{"game.exe", "p"}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    for (const auto& [path, content] : c.files) test::write_file(tmp / path, content);
    const auto before = tree(tmp.path());
    // Hoisting happens only when the top level holds a single folder containing the executable; in
    // every other case the tree must stay exactly as it was.
    ASSERT_TRUE(hoist(tmp.path(), "game.exe").ok());
    EXPECT_EQ(tree(tmp.path()), before);
  }
}

TEST(Hoist, FailsOnAnEntryNamedLikeItsFolder) {
  test::TempDir tmp;
  test::write_file(tmp / "Game" / "Game" / "x", "x");
  test::write_file(tmp / "Game" / "game.exe", "p");
  // Game/Game cannot move up onto Game, because Game is its own parent and still holds game.exe.
  const Status status = hoist(tmp.path(), "game.exe");
  const std::string source = (tmp / "Game" / "Game").string();
  ASSERT_FALSE(status.ok());
  // Moving a folder onto its own parent: the target is not empty.
  EXPECT_EQ(status.error(), fmt::format("hoist {}: Directory not empty (os error 39)", source));
  // A missing staging folder fails at the open, so only the bare system text comes back.
  EXPECT_EQ(hoist(tmp / "absent", "game.exe").error(), "No such file or directory (os error 2)");
}

// ---- Installation -----------------------------------------------------------------------------

// A data folder of its own, and a rename that fails for chosen targets: running as root, a test
// cannot make a rename fail through permissions.
class Install : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv env{"VANTOR_QUELL_DATA_DIR", (tmp / "data").string()};
  // The staging and backup folder names carry this process's id, so the tests can predict the
  // names the install uses.
  const unsigned pid = static_cast<unsigned>(::getpid());

  fs::path data() const { return tmp / "data"; }
  fs::path client() const { return data() / "client"; }
  fs::path staging() const { return data() / fmt::format("client.staging-{}", pid); }
  fs::path backup() const { return data() / fmt::format("client.backup-{}", pid); }

  // Installs the archive at `zip` into the data folder, both opened as an update opens them.
  static Status install(const fs::path& zip, std::string_view version, std::string_view executable) {
    auto data = product::data_dir();
    if (!data) return data.failure();
    auto folder = Folder::open(*data);
    if (!folder) return folder.failure();
    // The archive is opened read-only and handed to the install as an owned descriptor; a failed
    // open returns the system error.
    UniqueFd archive(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive.valid()) return last_os_failure();
    return install::install_client_archive(*folder, std::move(archive), version, executable);
  }

  fs::path archive(const std::vector<test::ZipEntry>& entries) const {
    // Every call overwrites the same client.zip below the temporary folder.
    test::write_zip(tmp / "client.zip", entries);
    return tmp / "client.zip";
  }
  void install_old_client() {
    // Installs a client holding only old.exe as version 1.0.0, the state the later checks compare
    // against.
    ASSERT_TRUE(install(archive({zip_file("old.exe", "old")}), "1.0.0", "old.exe").ok());
  }

  // The target is kept in a static member because failing_rename must work as a plain function
  // pointer and cannot capture anything.
  static inline std::string failing_target;
  static Status failing_rename(const Folder& from, std::string_view name, const Folder& to,
                               std::string_view to_name) {
    // Renames to the chosen target fail with EBUSY; every other rename goes to the real
    // folder_rename.
    if (to_name == failing_target) return os_failure(EBUSY);
    return install::folder_rename(from, name, to, to_name);
  }
  void fail_renames_to(std::string target) {
    failing_target = std::move(target);
    install::replace_rename(&failing_rename);
  }
  // The real rename is put back after each test, so a failing hook never reaches a later test.
  void TearDown() override { install::replace_rename(&install::folder_rename); }
};

TEST_F(Install, FirstInstallOnAFreshDataFolder) {
  const fs::path zip =
      archive({zip_folder("bin/"), zip_file("bin/game.exe", "program"), zip_file("data.pak", "d")});
  const Status status = install(zip, "2.1.0", "bin/game.exe");
  ASSERT_TRUE(status.ok()) << status.error();
  // The archive's files land in the client folder together with version.txt and install.json; the
  // platform is not passed in and is recorded as windows-x86_64.
  EXPECT_EQ(tree(data()), (std::map<std::string, std::string>{
                              {"client/", ""},
                              {"client/bin/", ""},
                              {"client/bin/game.exe", "program"},
                              {"client/data.pak", "d"},
                              {"client/version.txt", "2.1.0\n"},
                              {"client/install.json",
                               "{\n  \"version\": \"2.1.0\",\n  \"executable\": \"bin/game.exe\",\n"
                               "  \"platform\": \"windows-x86_64\",\n  \"runtime_dir\": null\n}"},
                          }));
  // The install reads the archive but leaves the file in place.
  EXPECT_TRUE(fs::exists(zip));
  auto program = install::installed_executable();
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(*program, client() / "bin" / "game.exe");
}

TEST_F(Install, HoistsASingleTopFolderAndReplacesTheOldClientWhole) {
  install_old_client();
  const Status status =
      install(archive({zip_file("Game-2.0/game.exe", "new"), zip_file("Game-2.0/.config", "c")}), "2.0.0",
              "game.exe");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(test::read_file(client() / "game.exe"), "new");
  EXPECT_EQ(test::read_file(client() / ".config"), "c");
  // old.exe is gone, so the new client replaces the old one rather than being merged into it.
  EXPECT_FALSE(fs::exists(client() / "old.exe"));
  // Game-2.0 was hoisted, so its folder does not remain inside the client.
  EXPECT_FALSE(fs::exists(client() / "Game-2.0"));
  EXPECT_EQ(install::read_installed_version(), "2.0.0");
}

TEST_F(Install, AMissingProgramLeavesTheOldClientAndNoStaging) {
  install_old_client();
  const auto before = tree(client());
  struct Case {
    const char* executable;
    std::vector<test::ZipEntry> entries;
  } cases[] = {
      {"bin/game.exe", {zip_file("bin/other.exe", "x")}},
      {"game.exe", {zip_file("Top/game.exe", "x"), zip_file("second", "y")}},  // no single folder
      {"../client/old.exe", {zip_file("x", "x")}},                             // leads outside
      {"/bin/sh", {zip_file("x", "x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(install(archive(c.entries), "2.0.0", c.executable).error(),
              fmt::format("zip missing declared executable '{}'", c.executable));
    // After each failure the staging folder is removed and the old client is untouched.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(tree(client()), before);
  }
}

TEST_F(Install, AnExecutableThatNamesAFolderPasses) {
  ASSERT_TRUE(install(archive({zip_folder("App.app/"), zip_file("App.app/run", "r")}), "1", "App.app").ok());
  EXPECT_EQ(*install::installed_executable(), client() / "App.app");
}

TEST_F(Install, FailedBackupOrPromotionKeepsTheOldClient) {
  install_old_client();
  const auto before = tree(client());
  const fs::path zip = archive({zip_file("game.exe", "new")});

  // When moving the current client to the backup fails, the client stays where it was and the
  // unpacked files stay in staging.
  fail_renames_to(backup().filename());
  EXPECT_EQ(install(zip, "2", "game.exe").error(),
            "backup current client: Device or resource busy (os error 16)");
  EXPECT_EQ(tree(client()), before);
  EXPECT_EQ(tree(staging()), (std::map<std::string, std::string>{{"game.exe", "new"}}));

  // Both the promotion of staging and the move of the backup back to client target the name
  // client, so both fail.
  fail_renames_to("client");  // the promotion, and the move back too
  EXPECT_EQ(install(zip, "2", "game.exe").error(), "promote staging: Device or resource busy (os error 16)");
  // With the move back failed too, no client folder exists and the old client is left in the
  // backup folder.
  EXPECT_FALSE(fs::exists(client()));
  EXPECT_EQ(tree(backup()), before);  // the move back failed as well: the old client waits here

  // Only the promotion fails; the move back comes from the backup folder and succeeds.
  static int calls;
  calls = 0;
  install::replace_rename(
      [](const Folder& from, std::string_view name, const Folder& to, std::string_view to_name) -> Status {
        // Only the first rename to client fails (the promotion); the second one, the move back
        // from the backup, succeeds.
        if (to_name == "client" && calls++ == 0) return os_failure(EBUSY);
        return install::folder_rename(from, name, to, to_name);
      });
  // Restores the client that the previous step left in the backup folder.
  fs::rename(backup(), client());
  EXPECT_EQ(install(zip, "2", "game.exe").error(), "promote staging: Device or resource busy (os error 16)");
  // After the move back the old client is in place again and no backup folder remains, while the
  // new files stay in staging.
  EXPECT_EQ(tree(client()), before);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(fs::exists(staging() / "game.exe"));
}

TEST_F(Install, RemovesLeftoversOfThisProcessOnly) {
  // A staging name carrying another process's number must survive this install.
  const fs::path other_staging = data() / "client.staging-4000000000";
  test::write_file(staging() / "stale.txt", "s");
  test::write_file(backup() / "stale.txt", "s");
  test::write_file(other_staging / "kept.txt", "k");
  // Leftover staging and backup folders of this process are cleared before the install, so
  // stale.txt does not end up in the new client.
  ASSERT_TRUE(install(archive({zip_file("game.exe", "p")}), "1", "game.exe").ok());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(client() / "stale.txt"));
  EXPECT_EQ(test::read_file(other_staging / "kept.txt"), "k");
}

TEST_F(Install, ErrorsOfTheStepsComeUnchanged) {
  test::write_file(tmp / "not.zip", "not an archive");
  EXPECT_EQ(install(tmp / "not.zip", "1", "game.exe").error(),
            "read zip: invalid Zip archive: Not a zip archive");
  // The staging folder was already created before the read failed, and it stays.
  EXPECT_TRUE(fs::is_directory(staging()));

  fs::remove_all(client());
  test::write_file(client(), "a file");
  // The client folder is checked before the archive is read, because this install fails on the
  // folder even though the archive is still invalid.
  EXPECT_EQ(install(tmp / "not.zip", "1", "game.exe").error(),
            "create client dir: File exists (os error 17)");
  // The file is removed so the following installs can create the client folder.
  fs::remove(client());

  // Record files the archive brought as folders: the new client stays in place.
  EXPECT_EQ(
      install(archive({zip_file("game.exe", "p"), zip_folder("version.txt/")}), "1", "game.exe").error(),
      "write version: Is a directory (os error 21)");
  EXPECT_EQ(
      install(archive({zip_file("game.exe", "p"), zip_folder("install.json/")}), "1", "game.exe").error(),
      "write install meta: Is a directory (os error 21)");
  // The second install wrote version.txt before install.json failed, so version 1 is recorded and
  // the new client's program is present.
  EXPECT_EQ(install::read_installed_version(), "1");
  EXPECT_TRUE(fs::exists(client() / "game.exe"));
}

}  // namespace
}  // namespace vq
