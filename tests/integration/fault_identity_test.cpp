// The program killed inside a save of the player's identity, then started again: the stored identity is
// the old one or the new one, whole. The kills are placed by build/bin/syscall-trap at exact file
// operations (see fault_install_test.cpp).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fault_fixture.hpp"

namespace vq::test {
namespace {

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
