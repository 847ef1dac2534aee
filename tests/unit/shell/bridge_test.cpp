// The command bridge: event listeners until dropped, the page's emit, refused calls, program commands'
// arguments, the responder that answers once, and argument reading.

#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "context/access.hpp"
#include "platform/command/args.hpp"
#include "support/fake_app.hpp"

namespace vq::shell {
namespace {

using test::AnswerSlot;

// One event handed to the emit sink: the page, the handler number given at listen, the event name
// and the payload text.
struct Delivery {
  int page;
  std::uint64_t handler;
  std::string event;
  std::string payload;
  bool operator==(const Delivery&) const = default;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so table_ and app_ already exist when bridge_ is
  // built from them.
  BridgeTest() : table_(*context::build_access_table()), bridge_(make_builder(), table_, app_) {}

  // The program's handler takes only "echo" and returns false for every other name. It stores the
  // arguments written back as JSON text and resolves the call with that same text.
  command::Builder make_builder() {
    command::Builder b;
    b.handler = [this](const std::string& name, json::Value args, command::Responder r, command::AppHandle&) {
      if (name != "echo") return false;
      handled_args_ = json::write(args);
      r.resolve(handled_args_);
      return true;
    };
    return b;
  }

  // Parses the arguments, makes the call through a responder tied to a local slot, then waits for
  // the answer. An unanswered call fails the test and returns an empty Answer. The defaults are
  // the default source and page 1.
  AnswerSlot::Answer call(const std::string& name, std::string_view args, command::CallSource source = {},
                          int page = 1) {
    AnswerSlot slot;
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << parsed.error();
    bridge_.call(source, page, name, std::move(*parsed), slot.responder());
    auto answer = slot.wait();
    EXPECT_TRUE(answer) << name << " was not answered";
    return answer.value_or(AnswerSlot::Answer{});
  }

  // Every delivery the bridge hands to the sink is gathered in order, always with the payload "7".
  // A target routes through emit_to instead of emit.
  std::vector<Delivery> emit(std::string_view event, std::optional<std::string_view> target = std::nullopt) {
    std::vector<Delivery> got;
    auto sink = [&](int page, std::uint64_t handler, std::string_view e, const std::string& payload) {
      got.push_back(Delivery{page, handler, std::string(e), payload});
    };
    if (target) {
      bridge_.emit_to(*target, event, "7", sink);
    } else {
      bridge_.emit(event, "7", sink);
    }
    return got;
  }

  context::AccessTable table_;
  test::FakeApp app_;
  Bridge bridge_;
  std::string handled_args_;
};

TEST_F(BridgeTest, ListenersReceiveTheirEventsUntilDropped) {
  auto a1 = call("plugin:event|listen", R"({"event":"a","handler":11})", {}, 1);
  auto a2 = call("plugin:event|listen", R"({"event":"a","handler":21})", {}, 2);
  auto b1 = call("plugin:event|listen", R"({"event":"b","handler":12})", {}, 1);
  ASSERT_TRUE(a1.ok && a2.ok && b1.ok);
  EXPECT_NE(a1.payload, a2.payload);  // listener ids are distinct

  // Each listener for the event is delivered once, in the order the listeners were registered.
  EXPECT_EQ(emit("a"), (std::vector<Delivery>{{1, 11, "a", "7"}, {2, 21, "a", "7"}}));
  // Target "main" reaches only page 1's listener. The "other" target reaches none, and event names
  // are case-sensitive, so "A" matches nothing.
  EXPECT_EQ(emit("b", "main"), (std::vector<Delivery>{{1, 12, "b", "7"}}));
  EXPECT_TRUE(emit("b", "other").empty());
  EXPECT_TRUE(emit("A").empty());

  // a1.payload is the listener id as JSON text, so it is pasted unquoted as the eventId value.
  auto dropped = call("plugin:event|unlisten", R"({"event":"a","eventId":)" + a1.payload + "}");
  EXPECT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.payload, "null");
  EXPECT_EQ(emit("a"), (std::vector<Delivery>{{2, 21, "a", "7"}}));

  // Dropping a page removes all of that page's listeners and leaves page 1's "b" listener in
  // place.
  bridge_.drop_page(2);
  EXPECT_TRUE(emit("a").empty());
  EXPECT_EQ(emit("b").size(), 1u);
}

// The page's emit calls reach the application's event list, not the bridge's listeners. Plain emit
// records an empty target, the payload is rewritten compact, and a missing payload becomes "null".
TEST_F(BridgeTest, PageSideEmitGoesThroughTheApplication) {
  EXPECT_TRUE(call("plugin:event|emit", R"({"event":"e","payload":{"x":[1,2]}})").ok);
  EXPECT_TRUE(call("plugin:event|emit_to", R"({"target":"main","event":"f"})").ok);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::tie(events[0].target, events[0].name, events[0].payload),
            std::make_tuple(std::string(), std::string("e"), std::string(R"({"x":[1,2]})")));
  EXPECT_EQ(std::tie(events[1].target, events[1].name, events[1].payload),
            std::make_tuple(std::string("main"), std::string("f"), std::string("null")));
}

// The cases cover a missing argument, an argument of the wrong type, commands the ACL refuses and
// unknown commands. The same command can be allowed from the default source and refused from
// another CallSource.
TEST_F(BridgeTest, Refusals) {
  struct Case {
    std::string name;
    std::string args;
    command::CallSource source;
    std::string error;
  } cases[] = {
      {"plugin:event|listen",
       R"({"event":"a"})",
       {},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"plugin:event|listen",
       R"({"event":1,"handler":1})",
       {},
       "invalid args `event` for command `listen`: invalid type: integer `1`, expected a string"},
      {"plugin:event|emit_to",
       R"({"event":"a"})",
       {},
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {"plugin:window|close", "{}", {}, "Command plugin:window|close not allowed by ACL"},
      {"plugin:event|listen",
       R"({"event":"a","handler":1})",
       {true, "", "Main", "Main"},
       "Command plugin:event|listen not allowed by ACL"},
      {"echo", "{}", {false, "https://x.invalid/", "main", "main"}, "Command echo not allowed by ACL"},
      {"plugin:window|title", "{}", {}, "Command plugin:window|title not found"},
      {"nothing", "{}", {}, "Command nothing not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args, c.source);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.payload, c.error);
  }
  // Even echo, sent from a refused source, never reached the handler, so no stored arguments
  // appear.
  EXPECT_TRUE(handled_args_.empty());  // no refused call reached the program
}

TEST_F(BridgeTest, ProgramCommandsGetTheirArgumentsWithoutPositions) {
  auto answer = call("echo", R"({"a":  [1, "x"]})");
  EXPECT_TRUE(answer.ok);
  // The arguments are rewritten compact, with the spacing from the call text gone.
  EXPECT_EQ(answer.payload, R"({"a":[1,"x"]})");
}

// Copies of a responder share one answer. The first resolve wins, and the later reject and settle
// are dropped, so the slot sees exactly one delivery.
TEST(Responder, AnswersExactlyOnce) {
  AnswerSlot slot;
  command::Responder r = slot.responder();
  command::Responder copy = r;
  r.resolve("1");
  copy.reject("late");
  r.settle(Status{});
  auto answer = slot.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, "1");
  EXPECT_EQ(answer->deliveries, 1);
}

TEST(Arguments, Reading) {
  auto args = *json::parse(R"({"s":"x","n":null,"i":5,"d":"first","d":"second"})");
  // Source positions are cleared before reading, as the bridge does for program commands.
  json::clear_positions(args);
  EXPECT_EQ(*command::string_arg(args, "c", "s"), "x");
  EXPECT_EQ(*command::string_arg(args, "c", "d"), "second");  // of two equal keys the later one
  // For an optional argument, null and a missing key both give nullopt, but a value of another
  // type is an error.
  EXPECT_EQ(command::optional_string_arg(args, "c", "n").value(), std::nullopt);
  EXPECT_EQ(command::optional_string_arg(args, "c", "gone").value(), std::nullopt);
  EXPECT_EQ(command::optional_string_arg(args, "c", "s").value(), "x");
  EXPECT_EQ(command::optional_string_arg(args, "c", "i").error(),
            "invalid args `i` for command `c`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(command::string_arg(args, "c", "n").error(),
            "invalid args `n` for command `c`: invalid type: null, expected a string");
  EXPECT_EQ(command::string_arg(args, "c", "gone").error(),
            "invalid args `gone` for command `c`: command c missing required key gone");
  EXPECT_EQ(*command::u64_arg(args, "c", "i"), 5u);
}

}  // namespace
}  // namespace vq::shell
