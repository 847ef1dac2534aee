// The four records read from JSON text (the manifest, the install record, the player config, the
// ticket) are read in one pass: the first violation in the text ends reading with its message,
// whether it is a fault of syntax or a member of the wrong kind, missing or repeated.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "install/install.hpp"
#include "lib/player.hpp"
#include "manifest/manifest.hpp"
#include "mint/mint.hpp"

namespace vq {
namespace {

enum class Record { Manifest, InstallMeta, PlayerConfig, MintedTicket };

// The reading failure of `text` as the record (the ticket's with its prefix), or "read" when the
// text reads as the record.
std::string reading_failure(Record record, std::string_view text) {
  switch (record) {
    case Record::Manifest: {
      auto r = read_manifest(text);
      return r ? "read" : r.error();
    }
    case Record::InstallMeta: {
      auto r = parse_install_meta(text);
      return r ? "read" : r.error();
    }
    case Record::PlayerConfig: {
      auto r = read_player_config(text);
      return r ? "read" : r.error();
    }
    case Record::MintedTicket: {
      auto r = parse_minted_ticket(text);
      return r ? "read" : r.error();
    }
  }
  return "?";
}

struct Case {
  Record record;
  std::string text, failure;
};

// Each group: a typed fault followed by a syntax fault, then the mirror, a syntax fault followed by
// the typed fault; the same for a missing member (the unclosed object included) and a repeated one.
TEST(RecordReading, FirstViolationInTheTextDecides) {
  const std::string t = "ticket response parse failed: ";
  const Case cases[] = {
      // Wrong kind, then syntax.
      {Record::Manifest, R"({"schema_version":"1"} x)",
       R"(invalid type: string "1", expected u32 at line 1 column 21)"},
      {Record::Manifest, R"({"notes":[1 2],"schema_version":"1"})",
       "expected `,` or `]` at line 1 column 13"},
      {Record::InstallMeta, R"({"version":1} x)",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {Record::InstallMeta, R"({"notes":[1 2],"version":1})", "expected `,` or `]` at line 1 column 13"},
      {Record::PlayerConfig, R"({"game_key":1} x)",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {Record::PlayerConfig, R"({"notes":[1 2],"game_key":1})", "expected `,` or `]` at line 1 column 13"},
      {Record::MintedTicket, R"({"port":"1"} x)",
       t + R"(invalid type: string "1", expected u16 at line 1 column 11)"},
      {Record::MintedTicket, R"({"notes":[1 2],"port":"1"})", t + "expected `,` or `]` at line 1 column 13"},

      // Missing member, then syntax.
      {Record::Manifest, R"({"schema_version":1,"product":"p","generated_at":"g","launcher":["1",{}]} x)",
       "missing field `client` at line 1 column 73"},
      {Record::Manifest, R"({"schema_version":1,"product":"p","generated_at":"g","launcher":["1",{}] x})",
       "expected `,` or `}` at line 1 column 74"},
      {Record::Manifest, R"({"schema_version":1,"product":"p","generated_at":"g","launcher":["1",{}])",
       "EOF while parsing an object at line 1 column 72"},
      {Record::InstallMeta, R"({"version":"1","executable":"e","runtime_dir":null} x)",
       "missing field `platform` at line 1 column 51"},
      {Record::InstallMeta, R"({"version":"1","executable":"e","runtime_dir":null)",
       "EOF while parsing an object at line 1 column 50"},
      {Record::PlayerConfig, R"({"game_key":"k"} x)", "missing field `display_name` at line 1 column 16"},
      {Record::PlayerConfig, R"({"game_key":"k")", "EOF while parsing an object at line 1 column 15"},
      {Record::MintedTicket, R"({"ticket_hex":"a","host":"h","port":1} x)",
       t + "missing field `expires_at` at line 1 column 38"},
      {Record::MintedTicket, R"({"ticket_hex":"a","host":"h","port":1)",
       t + "EOF while parsing an object at line 1 column 37"},

      // Repeated member, then syntax (the end of the text).
      {Record::Manifest, R"({"product":"a","product":"b", )",
       "duplicate field `product` at line 1 column 24"},
      {Record::Manifest, R"({"product":"a" "product":"b"})", "expected `,` or `}` at line 1 column 16"},
      {Record::InstallMeta, R"({"version":"1","version":"2", )",
       "duplicate field `version` at line 1 column 24"},
      {Record::InstallMeta, R"({"version":"1" "version":"2"})", "expected `,` or `}` at line 1 column 16"},
      {Record::PlayerConfig, R"({"game_key":"k","game_key":"k", )",
       "duplicate field `game_key` at line 1 column 26"},
      {Record::PlayerConfig, R"({"game_key":"k" "game_key":"k"})", "expected `,` or `}` at line 1 column 17"},
      {Record::MintedTicket, R"({"host":"a","host":"b", )", t + "duplicate field `host` at line 1 column 18"},
      {Record::MintedTicket, R"({"host":"a" "host":"b"})", t + "expected `,` or `}` at line 1 column 13"},

      // The positional form: too few elements, then syntax; an element too many, whatever follows.
      {Record::PlayerConfig, R"(["k"] x)",
       "invalid length 1, expected struct PlayerConfig with 2 elements at line 1 column 5"},
      {Record::PlayerConfig, R"(["k" x])", "expected `,` or `]` at line 1 column 6"},
      {Record::PlayerConfig, R"(["k","n",[1 2]])", "trailing characters at line 1 column 10"},
      {Record::InstallMeta, R"(["1","e",2,null])",
       "invalid type: integer `2`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_failure(c.record, c.text), c.failure) << c.text;
}

// A fault inside a member that is not read as part of the record (an unknown member, skipped) stands
// where the same fault stands in a member that is read.
TEST(RecordReading, SkippedMembersAreReadWithTheSameChecks) {
  const Case cases[] = {
      {Record::PlayerConfig, "{\"game_key\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {Record::PlayerConfig, "{\"gamexkey\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {Record::PlayerConfig, "{\"gamexkey\":[\"\tb\"]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {Record::PlayerConfig, "{\"gamexkey\":{\"\t\":1}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {Record::PlayerConfig, "{\"game_key\":\"a\xFF\"}", "invalid unicode code point at line 1 column 16"},
      {Record::PlayerConfig, "{\"gamexkey\":\"a\xFF\"}", "invalid unicode code point at line 1 column 16"},
      {Record::MintedTicket, R"({"extra":{"a":[1e400]}})",
       "ticket response parse failed: number out of range at line 1 column 20"},
      {Record::Manifest, R"({"extra":[{"a":"\uDC00"}]})",
       "lone leading surrogate in hex escape at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_failure(c.record, c.text), c.failure) << c.text;
}

// Every record nests at most 127 levels, the levels of a skipped member counted.
TEST(RecordReading, SkippedMembersNestAtMost127Levels) {
  for (Record record : {Record::Manifest, Record::InstallMeta, Record::PlayerConfig, Record::MintedTicket}) {
    // The record's own object is the first level.
    const std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_NE(reading_failure(record, ok).find("missing field"), std::string::npos);
    const std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(reading_failure(record, deep).ends_with("recursion limit exceeded at line 1 column 132"));
  }
}

}  // namespace
}  // namespace vq
