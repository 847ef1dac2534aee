// The data folder: found from the variable or the local data folder, a file in its way, and made again after
// it was removed.

#include "product/data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// A configured path is trimmed of surrounding spaces and tabs, but an inner space stays, and
// missing parents are created. A blank, unset or non-UTF-8 value falls back to an absolute
// XDG_DATA_HOME plus VantorQuell, then to HOME/.local/share/VantorQuell. With no usable HOME the
// call fails.
TEST(DataDir, ResolvesFromTheVariableOrTheLocalDataFolder) {
  test::TempDir tmp;
  const std::string root = tmp.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> configured, xdg, home;
    std::string expected;  // relative to tmp; empty: the resolution fails
  } cases[] = {
      {"trimmed, parents created", "  " + root + "/a b/c \t", root + "/xdg", root, "a b/c"},
      {"blank means default", "   ", root + "/xdg", root, "xdg/VantorQuell"},
      {"unset means default", std::nullopt, root + "/xdg", root, "xdg/VantorQuell"},
      {"not valid text means default", "\xFF", root + "/xdg", root, "xdg/VantorQuell"},
      {"relative XDG_DATA_HOME ignored", std::nullopt, "rel", root + "/home",
       "home/.local/share/VantorQuell"},
      {"no XDG_DATA_HOME", std::nullopt, std::nullopt, root + "/home", "home/.local/share/VantorQuell"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, ""},
      {"neither, relative HOME", std::nullopt, "", "home", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", c.configured);
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    auto dir = product::data_dir();
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error(), "could not resolve local data directory");
      continue;
    }
    ASSERT_TRUE(dir.ok()) << dir.error();
    // The result must equal tmp/expected exactly, so "  root/a b/c \t" has to come out as root/"a
    // b/c". The next check requires that the folder now exists.
    EXPECT_EQ(*dir, tmp.path() / c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

// When the configured path cannot be made a folder, the creation error is returned with the OS
// message and code. The XDG fallback is never tried.
TEST(DataDir, AFileInTheWayFailsWithoutFallingBack) {
  test::TempDir tmp;
  // A regular file named "taken": as the target it gives "File exists", and as a parent it gives
  // "Not a directory".
  test::write_file(tmp / "taken", "x");
  test::ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  for (const auto& [configured, expected] :
       {std::pair{"taken", "create app data dir: File exists (os error 17)"},
        std::pair{"taken/below", "create app data dir: Not a directory (os error 20)"}}) {
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", (tmp / configured).string());
    auto dir = product::data_dir();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), expected);
  }
  // XDG_DATA_HOME was valid, so its VantorQuell folder would exist if either failure had fallen
  // back to it.
  EXPECT_FALSE(fs::exists(tmp / "VantorQuell"));
}

// The folder is created on every call, not only the first, so a folder removed between calls comes
// back.
TEST(DataDir, IsCreatedAgainAfterRemoval) {
  test::TempDir tmp;
  test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", (tmp / "data").string());
  ASSERT_TRUE(product::data_dir().ok());
  fs::remove_all(tmp / "data");
  auto again = product::data_dir();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(fs::is_directory(tmp / "data"));
}

}  // namespace
}  // namespace vq
