// The application status: the record of a fresh and of an installed client, a poisoned lock, and the status
// log's lines and swallowed failures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "state/app_state.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

// The status expected before any manifest check or install: both versions are the build's, every
// other field is null, and playable is false.
constexpr const char* FRESH_STATUS =
    R"({"launcher_version":"0.1.9","build_version":"0.1.9","manifest_version":null,"installed_client_version":null,)"
    R"("last_check":null,"generated_at":null,"playable":false})";

// A client put in place by hand: the install record and the program it names.
void install_by_hand(const std::filesystem::path& data) {
  // The install record names its program by a path relative to the client folder. The file written
  // next is that program, and the pair makes the client playable.
  test::write_file(data / "client" / "install.json",
                   R"({"version":"2.0.0","executable":"bin/game","platform":"windows-x86_64"})");
  test::write_file(data / "client" / "bin" / "game", "#!/bin/sh\n");
}

// data_ is declared before env_, so the temporary folder exists when its path is exported as the
// data folder.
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
  for (const auto& c : cases) EXPECT_EQ(state::log_optional(c.value), c.written);
}

TEST_F(StatusTest, FreshStateAndInstalledClient) {
  // A version.txt holding only whitespace counts as no installed version.
  test::write_file(data_ / "client" / "version.txt", " \t\n");
  auto state = state::make_app_state();
  // The manifest URL is built from VQ_RELEASE_HOST, fixed when the code is compiled.
  EXPECT_EQ(state->manifest_url, "https://" VQ_RELEASE_HOST "/manifest/manifest.json");
  EXPECT_EQ(state::get_status(*state), FRESH_STATUS);

  test::write_file(data_ / "client" / "version.txt", "2.0.0\n");
  install_by_hand(data_.path());
  // The installed version comes from the trimmed version.txt, and playable comes from the install
  // record and its program.
  EXPECT_EQ(state::get_status(*state::make_app_state()),
            R"({"launcher_version":"0.1.9","build_version":"0.1.9","manifest_version":null,)"
            R"("installed_client_version":"2.0.0","last_check":null,"generated_at":null,"playable":true})");
}

// The holder throws while the lock is held, which marks the lock poisoned. get_status then reports
// the default record, not the stored 3.0.0, though playable is still worked out from disk.
TEST_F(StatusTest, APoisonedLockGivesTheDefaultRecord) {
  auto state = state::make_app_state();
  {
    auto status = state->status.lock();
    status->manifest_version = "3.0.0";
    status->last_check = "2026-12-14T13:20:41+00:00";
  }
  EXPECT_THROW(
      {
        auto status = state->status.lock();
        status->generated_at = "x";
        throw std::runtime_error("holder fails");
      },
      std::runtime_error);
  EXPECT_EQ(state::get_status(*state), FRESH_STATUS);
  install_by_hand(data_.path());
  // Here playable is true from the install record, but installed_client_version stays null because
  // no version.txt was written in this folder.
  EXPECT_EQ(state::get_status(*state),
            R"({"launcher_version":"0.1.9","build_version":"0.1.9","manifest_version":null,)"
            R"("installed_client_version":null,"last_check":null,"generated_at":null,"playable":true})");
  // The mark stays, and the lock still guards its data.
  auto status = state->status.lock();
  EXPECT_TRUE(status.poisoned());
  EXPECT_EQ(status->manifest_version, "3.0.0");
}

// Each call appends one line to launcher.log in the data folder: the status fields first, then the
// four fields of the check. A quote inside a value is escaped as in log_optional.
TEST_F(StatusTest, AppendsOneLinePerCall) {
  auto state = state::make_app_state();
  {
    auto status = state->status.lock();
    status->manifest_version = "1.2.0";
    status->last_check = "2026-12-14T13:20:41.5+00:00";
    status->generated_at = "2026-12-01T00:00:00Z";
  }
  state::append_status_log(*state, manifest::UpdateCheck{false, true, "0.1.9", "1.2.0"});
  // Unqualified: the call is found through argument-dependent lookup on the state argument.
  append_status_log(*state, manifest::UpdateCheck{true, false, std::nullopt, "say \"hi\""});
  EXPECT_EQ(test::read_file(data_ / "launcher.log"),
            "launcher=0.1.9 build=0.1.9 manifest=Some(\"1.2.0\") installed_client=None "
            "last_check=Some(\"2026-12-14T13:20:41.5+00:00\") generated=Some(\"2026-12-01T00:00:00Z\") "
            "launcher_update=false client_update=true target_launcher=Some(\"0.1.9\") "
            "target_client=Some(\"1.2.0\")\n"
            "launcher=0.1.9 build=0.1.9 manifest=Some(\"1.2.0\") installed_client=None "
            "last_check=Some(\"2026-12-14T13:20:41.5+00:00\") generated=Some(\"2026-12-01T00:00:00Z\") "
            "launcher_update=true client_update=false target_launcher=None target_client=Some(\"say "
            "\\\"hi\\\"\")\n");
}

// A snapshot replaces the stored build_version and playable with the build's version and what is
// on disk. Other fields, such as manifest_version, come from the stored record.
TEST_F(StatusTest, EveryReadSetsTheBuildVersionAndPlayable) {
  auto state = state::make_app_state();
  {
    auto status = state->status.lock();
    status->build_version = "stale";
    status->playable = true;  // nothing is installed
    status->manifest_version = "3.0.0";
  }
  const state::StatusSnapshot s = status_snapshot(*state);
  EXPECT_EQ(s.build_version, "0.1.9");
  EXPECT_FALSE(s.playable);
  EXPECT_EQ(s.manifest_version, "3.0.0");
}

// For each failure the call returns without throwing and leaves the file system unchanged.
TEST_F(StatusTest, LogFailuresAreSwallowed) {
  auto state = state::make_app_state();
  const manifest::UpdateCheck check{false, false, "0.1.9", "1.0.0"};

  // The data folder cannot be made: a plain file stands in its place.
  test::write_file(data_ / "plain", "x");
  {
    // The data folder cannot be resolved because a file holds its place, so the file keeps its
    // content.
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", (data_ / "plain").string());
    state::append_status_log(*state, check);
  }
  EXPECT_EQ(test::read_file(data_ / "plain"), "x");

  // The log cannot be opened: a folder stands in its place.
  std::filesystem::create_directory(data_ / "launcher.log");
  // launcher.log is a folder, so opening it for appending fails and the folder stays.
  state::append_status_log(*state, check);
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
    // Read and search only: no new file can be made in the folder, and the read-only log must keep
    // its earlier line.
    std::filesystem::permissions(ro.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", ro.path().string());
    append_status_log(*state, check);
    EXPECT_EQ(test::read_file(ro / "launcher.log"), "earlier\n");
  }
}

}  // namespace
}  // namespace vq
