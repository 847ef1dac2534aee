#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "lib/app_state.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  test::TempDir data_;
  test::ScopedEnv env_{"VANTOR_QUELL_DATA_DIR", data_.path().string()};
};

TEST(LogOptional, WritesNoneOrSomeWithEscapes) {
  struct Case {
    std::optional<std::string> value;
    std::string written;
  } cases[] = {
      {std::nullopt, "None"},
      {"0.1.9", R"(Some("0.1.9"))"},
      {"", R"(Some(""))"},
      {"2026-12-14T13:20:41+00:00", R"(Some("2026-12-14T13:20:41+00:00"))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {std::string("t\tr\rn\nz\0.", 9), R"(Some("t\tr\rn\nz\0."))"},
      {"\x01\x1f\x7f", R"(Some("\u{1}\u{1f}\u{7f}"))"},
      {"caf\xc3\xa9 \xe2\x80\x94", "Some(\"caf\xc3\xa9 \xe2\x80\x94\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_optional(c.value), c.written);
}

TEST_F(StatusTest, EveryReadSetsTheBuildVersionAndPlayable) {
  auto state = make_app_state();
  {
    auto status = state->status.lock();
    status->build_version = "stale";
    status->playable = true;  // nothing is installed
    status->manifest_version = "3.0.0";
  }
  const StatusSnapshot s = status_snapshot(*state);
  EXPECT_EQ(s.build_version, "0.1.9");
  EXPECT_FALSE(s.playable);
  EXPECT_EQ(s.manifest_version, "3.0.0");
}

TEST_F(StatusTest, LogFailuresAreSwallowed) {
  auto state = make_app_state();
  const UpdateCheck check{false, false, "0.1.9", "1.0.0"};

  // The data folder cannot be made: a plain file stands in its place.
  test::write_file(data_ / "plain", "x");
  {
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", (data_ / "plain").string());
    append_status_log(*state, check);
  }
  EXPECT_EQ(test::read_file(data_ / "plain"), "x");

  // The log cannot be opened: a folder stands in its place.
  std::filesystem::create_directory(data_ / "launcher.log");
  append_status_log(*state, check);
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "launcher.log"));

  // A folder in which nobody may create a file, not even the superuser.
  {
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", "/proc/self");
    append_status_log(*state, check);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/self/launcher.log"));

  // A read-only data folder holding an earlier log (the mode binds only users other than root).
  if (::geteuid() != 0) {
    test::TempDir ro;
    test::write_file(ro / "launcher.log", "earlier\n");
    std::filesystem::permissions(ro / "launcher.log", std::filesystem::perms::owner_read);
    std::filesystem::permissions(ro.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", ro.path().string());
    append_status_log(*state, check);
    EXPECT_EQ(test::read_file(ro / "launcher.log"), "earlier\n");
  }
}

}  // namespace
}  // namespace vq
