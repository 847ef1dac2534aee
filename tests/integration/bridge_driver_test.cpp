// The program's start-up and command bridge as a black box: build/bin/bridge-driver.

#include <gtest/gtest.h>

#include "support/bridge.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

using test::BridgeDriver;

// The program's own command names, seven of them. The remote-origin test adds plugin:event|listen
// to these to show that a page from elsewhere is granted no command at all.
const char* const SEVEN[] = {"get_status",  "check_for_updates", "apply_launcher_update", "download_client",
                              "launch_game", "get_player_status", "save_player_config"};

// Each test gets a fresh temporary home with the data folder inside it, so no test sees files or
// settings left by another.
class DriverTest : public ::testing::Test {
 protected:
  // HOME points at the temporary home as well, so the program under test reads and writes nothing
  // in the real user's home.
  BridgeDriver::Env env() const {
    return {{"VANTOR_QUELL_DATA_DIR", (home_ / "data").string()},
            // Nothing listens on port 1: a body that reaches for the network fails at once.
            {"VANTOR_QUELL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"},
            {"VANTOR_QUELL_MINT_URL", "http://127.0.0.1:1"},
            {"HOME", home_.path().string()}};
  }
  std::filesystem::path data() const { return home_ / "data"; }

  test::TempDir home_;
};

// A first start on an empty data folder answers get_status with every optional field null and
// playable false. It also leaves an empty client folder behind. Closing the input then ends the
// program with exit code 0.
TEST_F(DriverTest, FirstStatusOnAFreshDataFolder) {
  BridgeDriver d(env());
  auto a = d.call("get_status");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value,
            R"({"launcher_version":"0.1.9","build_version":"0.1.9","manifest_version":null,)"
            R"("installed_client_version":null,"last_check":null,"generated_at":null,"playable":false})");
  ASSERT_TRUE(std::filesystem::is_directory(data() / "client"));
  EXPECT_TRUE(std::filesystem::is_empty(data() / "client"));
  d.close_input();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(DriverTest, AHandMadeInstallIsPlayable) {
  // These three files, version.txt, an install.json naming game.exe, and game.exe itself, are
  // enough for playable to be true. manifest_version stays null because nothing is fetched.
  test::write_file(data() / "client" / "version.txt", "1.4.0\n");
  test::write_file(data() / "client" / "install.json",
                   R"({"version":"1.4.0","executable":"game.exe","platform":"windows-x86_64"})");
  test::write_file(data() / "client" / "game.exe", "program");
  BridgeDriver d(env());
  auto a = d.call("get_status");
  EXPECT_EQ(a.value,
            R"({"launcher_version":"0.1.9","build_version":"0.1.9","manifest_version":null,)"
            R"("installed_client_version":"1.4.0","last_check":null,"generated_at":null,"playable":true})");
}

TEST_F(DriverTest, OnlyExactNamesReachTheProgram) {
  BridgeDriver d(env());
  // A different case, a trailing space or tab, and one letter too few each give the not-found
  // text, so names are matched exactly.
  for (const char* name : {"Get_status", "GET_STATUS", "get_status ", "get_statu", "save_player_confi",
                           "Launch_game", "download_client\t"}) {
    auto a = d.call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, std::string("Command ") + name + " not found");
  }
}

TEST_F(DriverTest, ArgumentsAreCheckedBeforeTheBody) {
  BridgeDriver d(env());
  // Both argument failures come back before the body runs, which is why player.json is never
  // written. For launch_game, an empty object and null keys both pass the argument check, so
  // whatever it answers does not begin with "invalid args".
  auto missing = d.call("save_player_config", R"({"gameKey":"VQ-ABCD"})");
  EXPECT_EQ(missing.value,
            "invalid args `displayName` for command `save_player_config`: command save_player_config missing "
            "required "
            "key displayName");
  auto number = d.call("save_player_config", R"({"gameKey":5})");
  EXPECT_EQ(number.value,
            "invalid args `gameKey` for command `save_player_config`: invalid type: integer `5`, expected a "
            "string");
  EXPECT_FALSE(std::filesystem::exists(data() / "player.json"));

  for (const char* args : {"{}", R"({"gameKey":null,"displayName":null})"}) {
    auto a = d.call("launch_game", args);
    EXPECT_FALSE(a.value.starts_with("invalid args")) << args << ": " << a.value;
  }
}

TEST_F(DriverTest, TheAccessTableGovernsBuiltInCommands) {
  BridgeDriver d(env());
  auto listen = d.call("plugin:event|listen", R"({"event":"download-progress","handler":1})");
  EXPECT_TRUE(listen.ok) << listen.value;
  for (const char* name : {"plugin:window|close", "plugin:window|set_title", "plugin:window|start_dragging",
                           "plugin:window|titel"}) {
    // "titel" is no command of the window plugin, yet it is refused as not allowed rather than not
    // found.
    EXPECT_EQ(d.call(name).value, std::string("Command ") + name + " not allowed by ACL");
  }
  // A page the shell did not serve may call nothing, the program's commands included.
  std::vector<std::string> remote(std::begin(SEVEN), std::end(SEVEN));
  remote.push_back("plugin:event|listen");
  for (const auto& name : remote) {
    auto a = d.call(name, R"({"event":"download-progress","handler":1})", R"("origin":"remote")");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "Command " + name + " not allowed by ACL");
  }
  // In a window other than "main" no built-in command is granted; the program's own commands of a
  // local page are not checked.
  for (const char* window : {"Main", "main2", ""}) {
    // The third argument of call is extra request text; here it sets the window label. Only the
    // exact label "main" is granted built-in commands.
    const std::string extra = std::string(R"("window":")") + window + "\"";
    auto a = d.call("plugin:event|listen", R"({"event":"download-progress","handler":1})", extra);
    EXPECT_EQ(a.value, "Command plugin:event|listen not allowed by ACL") << window;
    EXPECT_TRUE(d.call("get_status", "{}", extra).ok) << window;
  }
}

TEST_F(DriverTest, PageEventsComeOutInOrder) {
  BridgeDriver d(env());
  EXPECT_TRUE(d.call("plugin:event|emit", R"({"event":"one","payload":{"n":1}})").ok);
  EXPECT_TRUE(d.call("plugin:event|emit_to", R"({"target":"main","event":"two","payload":[2]})").ok);
  // An event aimed at a target other than "main" never reaches the driver, so only three events
  // arrive. An emit without a payload arrives with payload null.
  EXPECT_TRUE(d.call("plugin:event|emit_to", R"({"target":"other","event":"lost"})").ok);
  EXPECT_TRUE(d.call("plugin:event|emit", R"({"event":"three"})").ok);
  auto e1 = d.next_event();
  auto e2 = d.next_event();
  auto e3 = d.next_event();
  EXPECT_EQ(e1.name + e1.payload, R"(one{"n":1})");
  EXPECT_EQ(e2.name + e2.payload, "two[2]");
  EXPECT_EQ(e3.name + e3.payload, "threenull");
}

TEST_F(DriverTest, ManyOverlappingCallsAreAllAnswered) {
  BridgeDriver d(env());
  std::vector<std::uint64_t> ids;
  // 400 calls are sent without waiting, including the unknown "nope". Each id is answered, and the
  // line count shows that none is answered twice.
  for (int i = 0; i < 100; ++i) {
    for (const char* name : {"get_status", "get_player_status", "save_player_config", "nope"}) {
      ids.push_back(d.send(name, "{}"));
    }
  }
  for (auto id : ids) d.wait_answer(id);
  EXPECT_EQ(d.lines().size(), ids.size());  // one line per call, none twice
}

TEST_F(DriverTest, EndOfInputWaitsForRunningCalls) {
  BridgeDriver d(env());
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(d.send("get_status"));
  // Neither this unreadable line nor the request that carries only cmd adds an answer line. The
  // unreadable one is reported on stderr instead.
  d.send_line("this is not a request");
  d.send_line(R"({"cmd":"get_status"})");
  d.close_input();
  // Exit code 0 comes only after all 20 running get_status calls have been answered, even though
  // input closed while they were running.
  EXPECT_EQ(d.wait_exit(), 0);
  for (auto id : ids) EXPECT_TRUE(d.wait_answer(id).ok);
  EXPECT_EQ(d.lines().size(), ids.size());
  EXPECT_NE(d.stderr_text().find("unreadable request"), std::string::npos);
}

}  // namespace
}  // namespace vq
