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
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReplaceWholeFile, ReplacesTheFileAndLeavesNoTemporaryFileBehind) {
  test::TempDir tmp;
  const fs::path target = tmp / "record.json";
  ASSERT_FALSE(replace_whole_file(target, "first"));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_FALSE(replace_whole_file(target, "second", 0644));
  EXPECT_EQ(test::read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"record.json"});

  // A folder in the file's place: the rename fails, and the temporary file goes with the failure.
  fs::remove(target);
  fs::create_directories(target / "inside");
  EXPECT_EQ(replace_whole_file(target, "third"), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"record.json"});
  EXPECT_EQ(replace_whole_file(tmp / "missing" / "x", "y"), std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace vq
