// The command dispatcher: commands found by their exact names, arguments read in table order before the body
// runs, and a slow call that holds up no other.

#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

using test::AnswerSlot;

// Members are built in the order declared: the temporary folder, then the environment, then the
// state and the handler. Destruction runs in reverse, so the handler and the state go before the
// variables are restored.
class DispatcherTest : public ::testing::Test {
 protected:
  // Returns whether the handler took the call; the answer goes to `slot`.
  bool dispatch(const std::string& name, std::string_view args, AnswerSlot& slot) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << parsed.error();
    // The handler's return value tells whether it knows the name. Any answer arrives through
    // `slot`, possibly later and from another thread.
    return handler_(name, std::move(*parsed), slot.responder(), app_);
  }

  AnswerSlot::Answer call(const std::string& name, std::string_view args) {
    AnswerSlot slot;
    EXPECT_TRUE(dispatch(name, args, slot)) << name;
    auto answer = slot.wait();
    EXPECT_TRUE(answer) << name << " was not answered";
    // A missing answer yields a default Answer, so the caller's checks still run and fail visibly.
    return answer.value_or(AnswerSlot::Answer{});
  }

  test::TempDir data_;
  // The data folder points into the temporary folder, so the check for player.json at the end of
  // the argument test looks there.
  test::ScopedEnv env_{"VANTOR_QUELL_DATA_DIR", data_.path().string()};
  // Bodies that reach for the network are refused at once by a closed loopback port.
  test::ScopedEnv manifest_{"VANTOR_QUELL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"};
  test::ScopedEnv mint_{"VANTOR_QUELL_MINT_URL", "http://127.0.0.1:1"};
  // Declared before handler_, which is built from it.
  std::shared_ptr<state::AppState> state_ = state::make_app_state();
  test::FakeApp app_;
  command::CommandHandler handler_ = app::invoke_handler(state_);
};

TEST_F(DispatcherTest, NamesMatchByteForByte) {
  // The names differ from known ones by case, surrounding space, a cut or added letter, or a
  // newline. The empty name and a name with ':' and '|' are refused too, and none of them is
  // answered.
  for (const char* name : {"Get_status", "get_status ", " get_status", "get_statu", "get_status\n",
                           "GET_STATUS", "", "get_player_statuss", "plugin:event|listen"}) {
    AnswerSlot slot;
    EXPECT_FALSE(dispatch(name, "{}", slot)) << name;
    EXPECT_FALSE(slot.answered()) << name;
  }
  for (const char* name : {"get_status", "check_for_updates", "apply_launcher_update", "download_client",
                           "launch_game", "get_player_status", "save_player_config"}) {
    // An integer gameKey is wrong for some of these commands, yet each still gets exactly one
    // delivery.
    auto answer = call(name, R"({"gameKey":1})");
    EXPECT_EQ(answer.deliveries, 1) << name;
  }
}

// The first argument in a command's table that fails decides the error.
// `{"displayName":[],"gameKey":null}` reports gameKey, not the equally bad displayName. Null or
// missing passes for launch_game but fails for save_player_config, and get_status ignores a key it
// does not know.
TEST_F(DispatcherTest, ArgumentsAreReadInTableOrderBeforeTheBody) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;  // empty: the arguments pass and the body runs
  } cases[] = {
      {"save_player_config", R"({"gameKey":"k"})",
       "invalid args `displayName` for command `save_player_config`: command save_player_config missing "
       "required key "
       "displayName"},
      {"save_player_config", "{}",
       "invalid args `gameKey` for command `save_player_config`: command save_player_config missing required "
       "key "
       "gameKey"},
      {"save_player_config", R"({"gameKey":5})",
       "invalid args `gameKey` for command `save_player_config`: invalid type: integer `5`, expected a "
       "string"},
      {"save_player_config", R"({"displayName":[],"gameKey":null})",
       "invalid args `gameKey` for command `save_player_config`: invalid type: null, expected a string"},
      {"save_player_config", R"({"gameKey":"k","displayName":{"a":1}})",
       "invalid args `displayName` for command `save_player_config`: invalid type: map, expected a string"},
      {"launch_game", R"({"gameKey":true,"displayName":5})",
       "invalid args `gameKey` for command `launch_game`: invalid type: boolean `true`, expected a string"},
      {"launch_game", R"({"displayName":1.5})",
       "invalid args `displayName` for command `launch_game`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"launch_game", "{}", ""},
      {"launch_game", R"({"gameKey":null,"displayName":null})", ""},
      {"get_status", R"({"unexpected":1})", ""},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    if (c.error.empty()) {
      // For the passing cases only an argument error is ruled out. The bodies may still fail on
      // the refused network addresses.
      EXPECT_FALSE(answer.payload.starts_with("invalid args"))
          << c.name << " " << c.args << ": " << answer.payload;
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.payload, c.error) << c.args;
    }
  }
  // No case reached save_player_config's body, so nothing was written to the data folder.
  EXPECT_FALSE(std::filesystem::exists(data_ / "player.json"));
}

TEST_F(DispatcherTest, ASlowCallDoesNotHoldUpOthers) {
  AnswerSlot slow;
  {
    // While the status lock is held, get_status cannot finish; the handler must not wait for it.
    auto held = state_->status.lock();
    // The handler returns at once with no answer yet, while get_status is stuck on the lock.
    ASSERT_TRUE(dispatch("get_status", "{}", slow));
    // It fails on its missing arguments and is answered while get_status is still waiting.
    auto quick = call("save_player_config", "{}");
    EXPECT_FALSE(quick.ok);
    EXPECT_FALSE(slow.answered());
  }
  // The lock was released at the end of the block, so get_status can now finish.
  auto answer = slow.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
}

}  // namespace
}  // namespace vq
