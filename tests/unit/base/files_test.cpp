// The ground's file helpers: making folders, replacing a whole file, the descriptor owner, listing a folder
// and the folder lock, and the system's text when they fail.

#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/skip.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

using test::names_in;

constexpr uid_t NOBODY = 65534;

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

// A descriptor far above the ones in use, so that no other open of the test process takes its number
// while a test watches whether it is closed.
int spare_descriptor() {
  return ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Each descriptor is closed exactly once, by whoever owns it last; one given up stays open.
// A file is replaced by path in a folder its user may enter and write but not list: nothing of the
// replacement needs to read the folder.
TEST(ReplaceWholeFile, NeedsNoReadAccessToTheFolder) {
  if (::geteuid() != 0) VQ_SKIP_OUTSIDE_CI("acting as another user needs root");
  test::TempDir tmp;
  const fs::path folder = tmp / "data";
  fs::create_directories(folder);
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool as_nobody = ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0;
    ::_exit(as_nobody && replace_whole_file(folder / "player.json", "{}").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::read_file(folder / "player.json"), "{}");
}

TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  const int first = spare_descriptor();
  const int second = spare_descriptor();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);
    b = UniqueFd(second);  // the replaced descriptor is closed at once
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
  }
  EXPECT_FALSE(is_open(second));

  const int kept = spare_descriptor();
  UniqueFd(kept).release();
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

// close() answers what the system said, and the descriptor is gone either way: a failed close is
// never repeated by the destructor.
TEST(UniqueFd, CloseAnswersTheSystemsFailure) {
  UniqueFd fd(spare_descriptor());
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(fd.close().ok());
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(fd.close().ok());  // owning nothing, nothing fails

  const int taken = spare_descriptor();
  UniqueFd stale(taken);
  ::close(taken);  // closed behind the owner's back
  const Status closed = stale.close();
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(closed.error_number(), EBADF);
  EXPECT_FALSE(stale.valid());
}

// Every name a folder holds, whatever it is, and never "." or ".."; what is no folder fails as the
// system answers.
TEST(ListFolder, AnswersEveryNameOrTheSystemsFailure) {
  test::TempDir tmp;
  const fs::path folder = tmp / "folder";
  test::write_file(folder / "file", "x");
  test::write_file(folder / ".hidden", "h");
  fs::create_directories(folder / "sub" / "deeper");
  fs::create_symlink("nowhere", folder / "dangling");
  auto names = list_folder(folder);
  ASSERT_TRUE(names) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "dangling", "file", "sub"}));

  fs::create_directory(tmp / "empty");
  EXPECT_EQ(list_folder(tmp / "empty")->size(), 0u);

  const auto missing = list_folder(tmp / "missing");
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error_number(), ENOENT);
  const auto file = list_folder(folder / "file");
  EXPECT_EQ(file.ok() ? "" : file.error(), "Not a directory (os error 20)");
  EXPECT_EQ(file.error_number(), ENOTDIR);
}

// The lock is held per open folder description, so a second taker in this process stands for another
// launcher. It is the folder's own: nothing is created in it, and nothing placed there changes it.
TEST(Folder, LockIsHeldByOneOpenFolderAtATimeAndCreatesNothing) {
  test::TempDir tmp;
  const fs::path folder = tmp / "data";
  fs::create_directories(folder / "update.lock");  // what an old lock path may hold is no obstacle
  {
    auto first = Folder::open(folder);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first->lock(false));
    const auto second = Folder::open(folder);
    const auto taken = second->lock(false);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_FALSE(*taken);
    *first = Folder();  // released
    EXPECT_TRUE(*second->lock(true));
  }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto read_only = Folder::open(folder);
  ASSERT_TRUE(read_only) << read_only.error();
  EXPECT_TRUE(*read_only->lock(true));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"update.lock"});

  // What cannot be opened as a folder fails with the system's answer.
  test::write_file(tmp / "file", "");
  const auto missing = Folder::open(tmp / "missing");
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "No such file or directory (os error 2)");
  const auto file = Folder::open(tmp / "file");
  EXPECT_EQ(file.ok() ? "" : file.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// Every operation of a held folder acts inside the folder that was opened, wherever it has moved, and
// never in what has taken its name.
TEST(Folder, WorksInTheFolderItHoldsAfterItMoved) {
  test::TempDir tmp;
  fs::create_directories(tmp / "data");
  const auto data = Folder::open(tmp / "data");
  ASSERT_TRUE(data);
  fs::rename(tmp / "data", tmp / "moved");
  fs::create_directories(tmp / "data");  // a stranger at the old name

  ASSERT_TRUE(data->make_folders("a/b").ok());
  const auto sub = data->open_folder("a");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->path(), tmp / "data" / "a");  // texts keep the path it was opened by
  auto file = sub->open_file("b/f", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(write_all(file->get(), "bytes").ok());
  ASSERT_TRUE(data->replace_file("record", "r", 0644).ok());
  ASSERT_TRUE(sub->rename("b/f", *data, "g").ok());
  EXPECT_EQ(data->stat("g")->st_size, 5);
  EXPECT_EQ(data->stat("missing").error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(data->exists_following_links("a/b"));

  auto names = data->list();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "g", "record"}));
  EXPECT_EQ(test::read_file(tmp / "moved" / "g"), "bytes");
  EXPECT_EQ(names_in(tmp / "data"), std::vector<std::string>{});

  // Removal does not follow a link out of the folder.
  test::write_file(tmp / "outside" / "kept", "k");
  fs::create_directory_symlink(tmp / "outside", tmp / "moved" / "a" / "link");
  data->remove_tree("a");
  ASSERT_TRUE(data->remove_file("g").ok());
  EXPECT_EQ(data->remove_file("g").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(tmp / "moved"), std::vector<std::string>{"record"});
  EXPECT_EQ(test::read_file(tmp / "outside" / "kept"), "k");

  // A folder that was removed answers the system's text, and nothing is made at its name.
  fs::remove_all(tmp / "moved");
  EXPECT_EQ(data->make_folders("downloads").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(tmp / "data"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq
