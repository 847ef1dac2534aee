// The ticket reply read in both its forms with its checks in order, and the error text chosen by status and
// error code.

#include "play/ticket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vq {
namespace {

// A well-formed ticket: 362 lowercase hex characters, the exact length and case the reader
// demands. The failure cases below derive from it by dropping a character, adding one or
// uppercasing one.
const std::string HEX(362, 'a');

// Builds an object-form reply with members in the order ticket_hex, host, port, then `extra`
// spliced in verbatim before the closing brace. The default `extra` supplies expires_at, so
// passing "" drops that member and passing another "host" repeats one. The port is inserted
// unquoted, so "-1" and "65536" stay JSON numbers.
std::string reply(std::string_view hex, std::string_view host, std::string_view port,
                  std::string_view extra = R"(,"expires_at":"2030-01-01T00:00:00Z")") {
  // Doubled braces are fmt's escape for literal braces, so reply(HEX, "h", "1") yields
  // {"ticket_hex":"aa…","host":"h","port":1,"expires_at":"2030-01-01T00:00:00Z"}.
  return fmt::format(R"({{"ticket_hex":"{}","host":"{}","port":{}{}}})", hex, host, port, extra);
}

// In object form, member order is free and an unknown member ("extra") is skipped. The host keeps
// its surrounding spaces, and expires_at is taken as text with no date check. The array form is
// positional: hex, host, port, expires_at.
TEST(ParseMintedTicket, AcceptsBothFormsAsReceived) {
  auto object = play::parse_minted_ticket(
      R"({"port":7777,"extra":[1],"expires_at":"soon","host":" h ","ticket_hex":")" + HEX + "\"}");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->ticket_hex, HEX);
  EXPECT_EQ(object->host, " h ");
  EXPECT_EQ(object->port, 7777);
  EXPECT_EQ(object->expires_at, "soon");

  // 65535 is the largest value a u16 holds, so the highest port is accepted.
  auto array = play::parse_minted_ticket("[\"" + HEX + "\",\"play.example\",65535,\"soon\"]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->host, "play.example");
  EXPECT_EQ(array->port, 65535);
}

// Cases with several faults show the order of the checks. Hex length wins over an empty host and
// port 0, hex case wins over both as well, an empty host wins over port 0, and port 0 wins over a
// NUL in the host.
TEST(ParseMintedTicket, FirstFailingTestDecides) {
  std::string upper = HEX;
  // Changing one character in the middle keeps the length at 362, so only the lowercase check can
  // fail.
  upper[100] = 'A';
  struct {
    std::string text;
    std::string error;  // a prefix for the reader's own messages
  } cases[] = {
      {reply(HEX.substr(1), "h", "1"), "ticket_hex must be 362 hex chars, got 361"},
      {reply(HEX + "a", "", "0"), "ticket_hex must be 362 hex chars, got 363"},
      {reply(upper, "h", "1"), "ticket_hex must be lowercase hex"},
      {reply(std::string(362, 'g'), "", "0"), "ticket_hex must be lowercase hex"},
      {reply(HEX, "", "0"), "ticket response missing host"},
      // The port is checked before the host's NUL.
      {reply(HEX, "play.example\\u0000x", "0"), "ticket response missing port"},
      {reply(HEX, "play.example\\u0000x", "1"), "ticket response host holds a NUL character"},
      {reply(HEX, "\\u0000", "1"), "ticket response host holds a NUL character"},
      {reply(HEX, "h", "0"), "ticket response missing port"},
      {reply(HEX, "h", "65536"),
       "ticket response parse failed: invalid value: integer `65536`, expected u16"},
      {reply(HEX, "h", "-1"), "ticket response parse failed: invalid value: integer `-1`, expected u16"},
      {reply(HEX, "h", "1", ""), "ticket response parse failed: missing field `expires_at`"},
      {reply(HEX, "h", "1", R"(,"expires_at":null)"), "ticket response parse failed: invalid type: null"},
      {reply(HEX, "h", "1", R"(,"expires_at":"x","host":"y")"),
       "ticket response parse failed: duplicate field `host`"},
      {"\"text\"",
       "ticket response parse failed: invalid type: string \"text\", expected struct MintedTicket"},
      {"not json", "ticket response parse failed: "},
  };
  for (const auto& c : cases) {
    auto r = play::parse_minted_ticket(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the first c.error.size() characters are compared, so the "not json" case accepts any
    // parser message after the prefix.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(TicketErrorMessage, ByStatusThenErrorCode) {
  struct {
    int status;
    std::string text;
    std::string message;
  } cases[] = {
      {401, "", "game key rejected — check the key and try again"},
      {401, R"({"error":"invalid_display_name"})", "game key rejected — check the key and try again"},
      {429, "slow down", "too many ticket requests — wait a few seconds and press PLAY again"},
      {503, "", "ticket service unavailable — try again shortly"},
      {400, R"({"error":"invalid_display_name"})",
       "server rejected the display name (3-20 letters/numbers, single spaces)"},
      {400, R"({"error":"x","error":"invalid_display_name"})",
       "server rejected the display name (3-20 letters/numbers, single spaces)"},
      {400, R"({"error":"invalid_display_name","error":"x"})", "ticket request failed (HTTP 400)"},
      {400, R"({"error":"INVALID_DISPLAY_NAME"})", "ticket request failed (HTTP 400)"},
      {400, R"({"error":7})", "ticket request failed (HTTP 400)"},
      {400, R"(["invalid_display_name"])", "ticket request failed (HTTP 400)"},
      {400, "invalid_display_name", "ticket request failed (HTTP 400)"},
      {201, "", "ticket request failed (HTTP 201)"},
      {500, R"({"error":"invalid_display_name"})", "ticket request failed (HTTP 500)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(play::ticket_error_message(c.status, c.text), c.message) << c.status << c.text;
}

// A ticket reply is read in one pass: of a syntax fault and a member of the wrong kind, missing or
// repeated, the one that comes first in the text is reported. Each pair: the record's fault before a
// syntax fault, then the mirror, a syntax fault before the record's fault.
TEST(ParseMintedTicket, FirstViolationInTheTextDecides) {
  // The prefix the ticket reader puts before every message from the JSON reader. The cases below
  // hold only the text that follows it.
  const std::string failed = "ticket response parse failed: ";
  struct Case {
    std::string text, result;
  } cases[] = {
      {R"({"port":"1"} x)", R"(invalid type: string "1", expected u16 at line 1 column 11)"},
      {R"({"notes":[1 2],"port":"1"})", "expected `,` or `]` at line 1 column 13"},
      {R"({"ticket_hex":"a","host":"h","port":1} x)", "missing field `expires_at` at line 1 column 38"},
      {R"({"ticket_hex":"a","host":"h","port":1)", "EOF while parsing an object at line 1 column 37"},
      {R"({"host":"a","host":"b", )", "duplicate field `host` at line 1 column 18"},
      {R"({"host":"a" "host":"b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"port":[1,x]})", "invalid type: sequence, expected u16 at line 1 column 8"},
      {R"({"extra":{"a":[1e400]},"port":"1"})", "number out of range at line 1 column 20"},
      {"{\"notes\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 136"},
  };
  // The whole message is compared here, position included. In the deepest case `{"notes":` is 9
  // characters, so the 127th '[' sits at column 9 + 127 = 136. Counted with the outer object, that
  // bracket would be level 128, and the error points at it.
  for (const auto& c : cases)
    EXPECT_EQ(play::parse_minted_ticket(c.text).error(), failed + c.result) << c.text;
}

}  // namespace
}  // namespace vq
