// The program killed inside an installation and inside a save of the player's identity, then started
// again.
//
// The kill must land between two given file operations, which no timing can promise: the gap between
// moving the old client away and promoting the new one is a few microseconds. So the bridge driver runs
// under build/bin/syscall-trap, which traces its system calls and sends SIGKILL at the exit of the one
// named (for example the rename whose target is "client.backup-<pid>") while the thread that made it is
// still held; that thread never reaches its next operation. The product has no hook for this.

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fault_fixture.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;

// Runs `cmd` in a fresh driver under a trap for `rule`; returns once the trap killed the driver.
void kill_during(const Launcher& launcher, const std::string& rule, std::string_view cmd,
                 std::string_view args = "{}") {
  auto driver = launcher.start();
  SyscallTrap trap(driver->pid(), rule);
  if (!trap.attached()) GTEST_SKIP() << "cannot trace the bridge driver here: " << trap.output();
  driver->send(cmd, args);
  const int trap_exit = trap.wait();
  EXPECT_EQ(trap_exit, 0) << "the trap " << rule << " did not fire: " << trap.output();
  EXPECT_EQ(driver->wait_exit(), 128 + SIGKILL) << driver->stderr_text();
  EXPECT_EQ(driver->lines().size(), driver->events().size()) << "the command answered before the kill";
}

// ---- Installation ------------------------------------------------------------------------------------

struct InstallKill {
  const char* name;
  const char* rule;
};

void PrintTo(const InstallKill& c, std::ostream* os) { *os << c.name << " (" << c.rule << ")"; }

class KilledInstall : public ::testing::TestWithParam<InstallKill> {};

TEST_P(KilledInstall, TheNextPlayRepairsTheClient) {
  Launcher launcher;
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 256 * 1024, 2);
  launcher.publish(old_client);
  ASSERT_TRUE(launcher.play().ok);
  launcher.publish(release);

  kill_during(launcher, GetParam().rule, "download_client");
  if (IsSkipped() || HasFatalFailure()) return;

  auto driver = launcher.start();
  const auto answer = driver->call("download_client");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(holds_client(launcher.client(), release));
  const std::string status = driver->call("get_status").value;
  EXPECT_NE(status.find("\"playable\":true"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledInstall,
    ::testing::Values(
        // While the archive is unpacked into the staging folder.
        InstallKill{"extracting", "write:payload.bin"},
        // The old client has been moved to the backup folder; the new one is not yet promoted, so
        // there is no client folder at all.
        InstallKill{"between_backup_and_promotion", "rename:client.backup-*"},
        // The new client is in place; neither record is written yet.
        InstallKill{"after_promotion", "rename:client"},
        // The version file has just been created or truncated, and is empty.
        InstallKill{"writing_version", "open:version.txt"},
        // The version file is written; the install record has just been created or truncated.
        InstallKill{"writing_install_record", "open:install.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Player identity ---------------------------------------------------------------------------------

constexpr const char* FIRST = R"({"gameKey":"kvt_game_first_pair","displayName":"Alpha One"})";
constexpr const char* SECOND = R"({"gameKey":"kvt_game_second_pair","displayName":"Bravo Two"})";
constexpr const char* FIRST_STATUS = R"({"key_configured":true,"display_name":"Alpha One"})";
constexpr const char* SECOND_STATUS = R"({"key_configured":true,"display_name":"Bravo Two"})";
constexpr const char* NO_STATUS = R"({"key_configured":false,"display_name":null})";

struct IdentityKill {
  const char* name;
  const char* rule;
  bool first_save;                    // no identity stored yet
  std::set<std::string> may_answer;  // what get_player_status may answer after the restart
};

void PrintTo(const IdentityKill& c, std::ostream* os) { *os << c.name << " (" << c.rule << ")"; }

class KilledSave : public ::testing::TestWithParam<IdentityKill> {};

TEST_P(KilledSave, LeavesTheOldIdentityOrTheNewOneWhole) {
  const auto& c = GetParam();
  Launcher launcher;
  if (!c.first_save) {
    auto driver = launcher.start();
    ASSERT_TRUE(driver->call("save_player_config", FIRST).ok);
  }

  kill_during(launcher, c.rule, "save_player_config", SECOND);
  if (IsSkipped() || HasFatalFailure()) return;

  auto driver = launcher.start();
  const std::string after = driver->call("get_player_status").value;
  EXPECT_TRUE(c.may_answer.count(after)) << after;
  // Whatever the crash left behind, the next save works and reads back.
  const auto saved = driver->call("save_player_config", SECOND);
  ASSERT_TRUE(saved.ok) << saved.value;
  driver->close_input();
  ASSERT_EQ(driver->wait_exit(), 0);
  EXPECT_EQ(launcher.start()->call("get_player_status").value, SECOND_STATUS);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledSave,
    ::testing::Values(
        // A file of that name has just been created or truncated for the new identity.
        IdentityKill{"opened", "open:*player.json*", false, {FIRST_STATUS}},
        // Its first bytes are written.
        IdentityKill{"written", "write:*player.json*", false, {FIRST_STATUS, SECOND_STATUS}},
        // The new identity has its final name.
        IdentityKill{"renamed", "rename:player.json", false, {SECOND_STATUS}},
        // The first save of all also makes the key that protects the game key at rest; killed while
        // that key is written, the save has stored nothing.
        IdentityKill{"protection_key", "write:protect.key*", true, {NO_STATUS}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vq::test
