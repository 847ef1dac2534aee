#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

using test::names_in;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Whatever stands in the way, create_dirs answers as mkdir would. The rows marked "std" are those
// where std::filesystem::create_directories answers otherwise, which is why the program never uses it.
TEST(CreateDirs, AnswersAsMkdirDoesForWhatStandsInTheWay) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  fs::create_directory(tmp / "folder");
  fs::create_directory_symlink("folder", tmp / "to-folder");
  fs::create_symlink("file", tmp / "to-file");
  fs::create_symlink("nowhere", tmp / "dangling");
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"folder", 0},
      {"folder/", 0},
      {"new/a/b", 0},
      {"new2/a//b/", 0},
      {"new3/./c/../d", 0},
      {"to-folder", 0},
      {"to-folder/inside/", 0},
      {"file", EEXIST},  // std: ENOTDIR
      {"file/", EEXIST},
      {"to-file", EEXIST},  // std: ENOTDIR
      {"dangling", EEXIST},
      {"dangling/below", EEXIST},
      {"file/below", ENOTDIR},
      {"file/below/deeper", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path path = tmp.path().string() + "/" + c.path;
    EXPECT_EQ(create_dirs(path).error_number(), c.error);
    EXPECT_EQ(fs::is_directory(path), c.error == 0);
  }
  EXPECT_EQ(test::read_file(tmp / "file"), "x");
  EXPECT_EQ(fs::read_symlink(tmp / "dangling"), "nowhere");
  EXPECT_EQ(create_dirs("").error_number(), ENOENT);  // std: EINVAL
}

TEST(ReplaceWholeFile, ReplacesTheFileAndLeavesNoTemporaryFileBehind) {
  test::TempDir tmp;
  const fs::path target = tmp / "record.json";
  ASSERT_TRUE(replace_whole_file(target, "first"));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(replace_whole_file(target, "second", 0644));
  EXPECT_EQ(test::read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"record.json"});

  // A folder in the file's place: the rename fails, and the temporary file goes with the failure.
  fs::remove(target);
  fs::create_directories(target / "inside");
  const Status into_folder = replace_whole_file(target, "third");
  EXPECT_EQ(into_folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(into_folder.error_number(), EISDIR);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"record.json"});
  EXPECT_EQ(replace_whole_file(tmp / "missing" / "x", "y").error_number(), ENOENT);
}

// The lock is held per open folder description, so a second taker in this process stands for another
// launcher. It is the folder's own: nothing is created in it, and nothing placed there changes it.
TEST(FolderLock, IsHeldByOneOpenFolderAtATimeAndCreatesNothing) {
  test::TempDir tmp;
  const fs::path folder = tmp / "data";
  fs::create_directories(folder / "update.lock");  // what an old lock path may hold is no obstacle
  {
    auto first = FolderLock::take(folder, false);
    ASSERT_TRUE(first && first->held()) << first.error();
    const auto second = FolderLock::take(folder, false);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->held());
    *first = FolderLock();  // released
    const auto third = FolderLock::take(folder, true);
    EXPECT_TRUE(third && third->held());
  }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(FolderLock::take(folder, true)->held());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"update.lock"});

  // What cannot be opened as a folder fails with the system's answer, whether waiting or not.
  test::write_file(tmp / "file", "");
  for (const bool wait : {false, true}) {
    const auto missing = FolderLock::take(tmp / "missing", wait);
    EXPECT_EQ(missing.ok() ? "" : missing.error(), "No such file or directory (os error 2)");
    const auto file = FolderLock::take(tmp / "file", wait);
    EXPECT_EQ(file.ok() ? "" : file.error(), "Not a directory (os error 20)");
  }
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace vq
