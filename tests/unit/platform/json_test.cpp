// The JSON layer: parsing with positioned messages, typed reading of scalars, records and maps, writing, and
// reading straight from the text where the first fault decides.

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vq::json {
namespace {

// Gives the message of a tree parse, or the sentinel "(no error)" when the text parses, so failing
// and passing texts compare as plain strings; the one-pass tests below use it as the reference.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("(no error)") : v.error();
}

TEST(JsonParse, SyntaxFaultsCarryTheirPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n\t ", "EOF while parsing a value at line 2 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals e", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"{\"\xC3\":1}", "invalid unicode code point at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1, }", "trailing comma at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte order mark is no white space
  };
  // Each text is printed with its failure, so a mismatch names the case.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, ColumnsCountBytesOfTheCurrentLine) {
  struct Case {
    std::string text, error;
  } cases[] = {
      // "é" and "—" are two and three bytes: the column counts them as such.
      {"{\"é\": \"—\" x}", "expected `,` or `}` at line 1 column 14"},
      {"{\r\n  \"a\": 1,\r\n  \"b\" 2\r\n}", "expected `:` at line 3 column 7"},
      {"[\n\n\n  1,\n  ]", "trailing comma at line 5 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The 128th bracket is refused at its own byte. Each `{"a":` is five bytes, so the 128th `{` sits
// at 127·5+1 = 636. A million brackets fail at column 128 too, so the depth check stops the parse
// before the rest of the input is read.
TEST(JsonParse, NestsAtMost127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels too, and a huge input fails at once instead of exhausting the stack.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, Values) {
  auto v = parse(R"( {"s": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000", "t": true, "f": false, "n": null,
                     "a": [1, -2, 1.5, 1e2]} )");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->kind, Kind::Object);
  // Members keep text order, so index 0 is "s" and index 4 is "a".
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].value.text, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + '\0');
  EXPECT_TRUE(v->members[1].value.boolean);
  EXPECT_EQ(v->members[2].value.kind, Kind::Bool);
  EXPECT_EQ(v->members[3].value.kind, Kind::Null);
  const auto& a = v->members[4].value.items;
  ASSERT_EQ(a.size(), 4u);
  // A negative integer sets both i64 and the negative flag.
  EXPECT_EQ(a[1].i64, -2);
  EXPECT_TRUE(a[1].negative);
  EXPECT_EQ(a[2].kind, Kind::Float);
  // An exponent alone makes a number Float, even when its value is whole, as 1e2 is.
  EXPECT_EQ(a[3].kind, Kind::Float);
  EXPECT_EQ(a[3].f64, 100.0);
}

// An integer stays an integer while it fits u64, or i64 when negative; past that it becomes
// floating point, not an error. The description prints a float in its shortest round-trip form
// with ".0" appended. Underflow gives 0.0, while overflow (1e400) is a fault.
TEST(JsonParse, NumbersOutsideBothIntegerRangesAreFloatingPoint) {
  struct Case {
    std::string text, description;
  } cases[] = {
      {"0", "integer `0`"},
      {"-0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"2E3", "floating point `2000.0`"},
      {"1e-400", "floating point `0.0`"},
      {"0e999999999999999999", "floating point `0.0`"},
      {"0.000000000000000000000000000001e30", "floating point `1.0`"},
      {"\"a\\\"b\\n\\u0001\"", "string \"a\\\"b\\n\\u{1}\""},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  // Every text here must parse; describe is checked against the parsed value.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(describe(*v), c.description) << c.text;
  }
  // A number of many digits is read in one pass and rounds correctly.
  auto long_number = parse("1" + std::string(100'000, '0') + "e-100000");
  ASSERT_TRUE(long_number.ok());
  EXPECT_EQ(long_number->f64, 1.0);
  // A 1 followed by 400 zeros exceeds the double range. The fault stands at the number's last
  // digit, column 401.
  EXPECT_EQ(parse_error("1" + std::string(400, '0')), "number out of range at line 1 column 401");
}

// The lambdas dereference parse without checking it, so every text given them must be valid JSON.
// For a scalar the position is the end of its last byte: " 70000 " reports column 6, not the
// trailing space. For an array or map it is the byte count before the opening bracket: "  [1]"
// reports 2 and "{}" reports 0.
TEST(JsonRead, ScalarsAtTheirLimits) {
  auto u16 = [](std::string_view t) {
    auto r = read_u16(*parse(t));
    return r ? std::to_string(*r) : r.error();
  };
  auto u32 = [](std::string_view t) {
    auto r = read_u32(*parse(t));
    return r ? std::to_string(*r) : r.error();
  };
  auto u64 = [](std::string_view t) {
    auto r = read_u64(*parse(t));
    return r ? std::to_string(*r) : r.error();
  };
  EXPECT_EQ(u16("65535"), "65535");
  // A number of the right kind but out of range is an "invalid value"; a value of the wrong kind
  // is an "invalid type".
  EXPECT_EQ(u16("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(u16(" 70000 "), "invalid value: integer `70000`, expected u16 at line 1 column 6");
  EXPECT_EQ(u16("-1"), "invalid value: integer `-1`, expected u16 at line 1 column 2");
  EXPECT_EQ(u32("4294967295"), "4294967295");
  EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(u64("18446744073709551615"), "18446744073709551615");
  // 2^64 was already parsed as a float, so u64 refuses it by kind rather than by range.
  EXPECT_EQ(u64("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
  EXPECT_EQ(u64("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(u64("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  EXPECT_EQ(u64("\"10\""), "invalid type: string \"10\", expected u64 at line 1 column 4");
  EXPECT_EQ(u64("  [1]"), "invalid type: sequence, expected u64 at line 1 column 2");
  EXPECT_EQ(u64("{}"), "invalid type: map, expected u64 at line 1 column 0");
  EXPECT_EQ(u64("true"), "invalid type: boolean `true`, expected u64 at line 1 column 4");

  auto text = [](std::string_view t) {
    auto r = read_optional_string(*parse(t));
    // A null read as an optional string is absent, which value_or turns into "(none)".
    return r ? r->value_or("(none)") : r.error();
  };
  EXPECT_EQ(text("\"x\""), "x");
  EXPECT_EQ(text("null"), "(none)");
  EXPECT_EQ(text("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  auto flag = read_bool(*parse("null"));
  // A boolean reader does not accept null.
  EXPECT_EQ(flag.error(), "invalid type: null, expected a boolean at line 1 column 4");
}

// A small record of three members, the last optional, as the program's records are read.
struct Sample {
  // Required.
  std::string name;
  // Port is read through read_u16, so 70000 fails instead of wrapping.
  std::uint16_t port = 0;
  // Optional: it may be missing or null.
  std::optional<std::string> note;
};

// The whole text is parsed first, so any syntax fault wins over a record fault. Only then are the
// fields matched, and "Sample" names the struct in messages.
Result<Sample> read_sample(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.failure();
  // s must exist before fields, because each into binds to one of its members.
  Sample s;
  // The field order also gives the positions in the array form: ["a", 80, "n"] fills name, port
  // and note.
  const std::array<Field, 3> fields{{
      {"name", true, into(s.name, read_string)},
      {"port", true, into(s.port, read_u16)},
      {"note", false, into(s.note, read_optional_string)},
  }};
  // The returned s carries whatever the fields wrote into it.
  if (Status st = read_record(*v, "Sample", fields); !st) return st.failure();
  return s;
}

// Renders a record as "name:port:note", with "-" for an absent note, or as the error text. This
// lets the tree reader and the one-pass reader be compared as strings.
std::string sample_text(const Result<Sample>& s) {
  if (!s) return s.error();
  return s->name + ":" + std::to_string(s->port) + ":" + s->note.value_or("-");
}

std::string sample_result(std::string_view text) {
  return sample_text(read_sample(text));
}

// In the object form, member order does not matter and unknown members, nested ones included, are
// ignored. A repeated known key fails at the end of the repeat: `{"name": "a", ` is 14 bytes, so
// column 20. A repeated unknown key is accepted. A missing field is reported at the closing brace:
// `{"name": "a"}` gives column 13. In the array form, two elements suffice because note is
// optional, yet the message still expects 3. A fourth element is refused at its first byte, column
// 17.
TEST(JsonRead, RecordsInBothForms) {
  struct Case {
    std::string text, result;
  } cases[] = {
      {R"({"port": 80, "name": "a"})", "a:80:-"},
      {R"({"name": "a", "port": 80, "note": null})", "a:80:-"},
      {R"({"name": "a", "port": 80, "note": "n"})", "a:80:n"},
      {R"({"x": {"y": [1, {"z": []}]}, "name": "a", "port": 80, "name2": 1})", "a:80:-"},
      {R"({"name": "a", "name": "a", "port": 80})", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a", "x": 1, "x": 2, "port": 1})", "a:1:-"},
      {"{\n  \"note\": \"n\"\n}", "missing field `name` at line 3 column 1"},
      {R"({"name": "a"})", "missing field `port` at line 1 column 13"},
      {R"({"name": "a", "port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 27"},
      {R"({"name": 1, "port": "x"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"(["a", 80, "n"])", "a:80:n"},
      {R"(["a", 80])", "a:80:-"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["a", 80, null, {"b": 1}])", "trailing characters at line 1 column 17"},
      {R"(["a", 80, null,])", "trailing comma at line 1 column 16"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"({"name": "a", "port": 1} [])", "trailing characters at line 1 column 26"},
  };
  // Texts with a fault compare their message; the others compare the rendered record.
  for (const auto& c : cases) EXPECT_EQ(sample_result(c.text), c.result) << c.text;
}

// read_map calls the callback once per member in text order, so a repeated key such as "b" is seen
// twice. A callback failure is returned with the value's position.
TEST(JsonRead, MapsKeepEveryMemberInTextOrder) {
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  // An empty Status is success; a failing one stops the walk.
  auto each = [&](const std::string& key, const Value& v) -> Status {
    auto n = read_u64(v);
    if (!n) return n.failure();
    seen.emplace_back(key, *n);
    return {};
  };
  ASSERT_TRUE(read_map(*parse(R"({"b": 1, "a": 2, "b": 3})"), each).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 1}, {"a", 2}, {"b", 3}}));
  EXPECT_EQ(read_map(*parse(R"({"a": -1})"), each).error(),
            "invalid value: integer `-1`, expected u64 at line 1 column 8");
  // A non-object is refused at its opening bracket: one space before it gives column 1.
  EXPECT_EQ(read_map(*parse(" []"), each).error(),
            "invalid type: sequence, expected a map at line 1 column 1");
}

// Once clear_positions has run, messages lose their " at line … column …" tail. Values built in
// code, such as string("y"), have no position to report either.
TEST(JsonRead, ValuesWithoutPositionsGiveBareMessages) {
  auto v = parse(R"({"port": "x"})");
  ASSERT_TRUE(v.ok());
  clear_positions(*v);
  EXPECT_EQ(read_u16(v->members[0].value).error(), "invalid type: string \"x\", expected u16");
  EXPECT_EQ(read_u16(string("y")).error(), "invalid type: string \"y\", expected u16");
}

// The compact form has no spaces and leaves "/" unescaped. Empty containers stay "{}" and "[]" in
// both forms. The pretty form indents two spaces per level and separates keys with ": ".
TEST(JsonWrite, CompactAndIndentedForms) {
  const Value v = object({
      {"a", integer(1)},
      {"b", array({string("x/y"), boolean(false), null()})},
      {"c", object({})},
      {"d", array({})},
      {"e", optional_string(std::nullopt)},
      {"f", object({{"g", optional_string("h")}})},
  });
  EXPECT_EQ(write(v), R"({"a":1,"b":["x/y",false,null],"c":{},"d":[],"e":null,"f":{"g":"h"}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    \"x/y\",\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": null,\n"
            "  \"f\": {\n"
            "    \"g\": \"h\"\n"
            "  }\n"
            "}");
  // An empty top-level object gets no newline.
  EXPECT_EQ(write_pretty(object({})), "{}");
  // What is read back is what was written, negative numbers and floats included.
  auto round = parse(R"([-5,1.5,1e300,18446744073709551615])");
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(write(*round), "[-5,1.5,1e300,18446744073709551615]");
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(quote(std::string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f/é—") + '\0'),
            "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f/é—\\u0000\"");
}

// ---- Reading in one pass ----------------------------------------------------------------------

// The one-pass failure of a text whose value is read by nothing (and so skipped), or "(no error)".
std::string skip_error(std::string_view text) {
  // The callback reads nothing, so read_text skips the whole value, but it still checks its
  // syntax.
  const Status s = read_text(text, [](Reader&) { return Status{}; });
  return s ? std::string("(no error)") : s.error();
}

// Skipping must reproduce the tree parser's message and position for every fault, the depth limit
// among them. The valid texts must give "(no error)" from both.
TEST(JsonReadText, SkippingFindsTheFaultsOfTheTree) {
  const std::string texts[] = {
      "",
      " \r\n\t ",
      "[",
      "[1",
      "[1,",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1,",
      "\"abc",
      "\"a\\",
      "\"\\u12",
      "{\"a\" 1}",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "trux",
      "nul",
      "fals e",
      "x",
      "[,1]",
      "{\"a\":}",
      "\"\\x\"",
      "\"\\u12G4\"",
      "-",
      "-a",
      "01",
      "1.",
      "1.e5",
      "1e",
      "1e+x",
      "[1e400]",
      "-1e400",
      "\"\\uDC00\"",
      "\"\\uD800\\u0041\"",
      "\"\\uD800\"",
      "\"\\uD800\\n\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "\"a\xFF\"",
      "{\"\xC3\":1}",
      "{1:2}",
      "{,}",
      "[1,]",
      "{\"a\":1, }",
      "1 2",
      "{} x",
      "\xEF\xBB\xBF{}",
      "{\"é\": \"—\" x}",
      "{\r\n  \"a\": 1,\r\n  \"b\" 2\r\n}",
      "[\n\n\n  1,\n  ]",
      "\n\n",
      std::string(128, '[') + std::string(128, ']'),
      std::string(127, '[') + std::string(127, ']'),
      R"({"a": [1, {"b": null}], "c": "\ud83d\ude00"})",
      "[\"a\", 80, null, {\"b\": 1}]",
      "1" + std::string(400, '0'),
  };
  for (const auto& text : texts) EXPECT_EQ(skip_error(text), parse_error(text)) << text;
}

// The Sample record of above, read in one pass.
Result<Sample> read_sample_in_one_pass(std::string_view text) {
  // As in read_sample, s must come before the fields bound to it.
  Sample s;
  // No reader function is passed to into here, unlike read_sample.
  const std::array<TextField, 3> fields{{
      {"name", true, into(s.name)},
      {"port", true, into(s.port)},
      {"note", false, into(s.note)},
  }};
  // This reads the text directly, without building a tree first.
  if (Status st = read_record_text(text, "Sample", fields); !st) return st.failure();
  return s;
}

std::string one_pass_result(std::string_view text) {
  return sample_text(read_sample_in_one_pass(text));
}

// When a text holds at most one fault, reading in one pass and reading from the tree must agree,
// whether the result is a record or a message.
TEST(JsonReadText, RecordsReadAsFromTheTreeWhenOnlyOneFaultIsThere) {
  const std::string texts[] = {
      R"({"port": 80, "name": "a"})",
      R"({"name": "a", "port": 80, "note": null})",
      R"({"name": "a", "port": 80, "note": "n"})",
      R"({"x": {"y": [1, {"z": []}]}, "name": "a", "port": 80, "name2": 1})",
      R"({"name": "a", "name": "a", "port": 80})",
      R"({"name": "a", "x": 1, "x": 2, "port": 1})",
      "{\n  \"note\": \"n\"\n}",
      R"({"name": "a"})",
      R"({"name": "a", "port": 70000})",
      R"({"name": 1, "port": "x"})",
      R"({"name": "a", "port": 1.5e3})",
      R"({"name": "a", "port": [1]})",
      R"({"name": {}, "port": 1})",
      R"(["a", 80, "n"])",
      R"(["a", 80])",
      R"(["a"])",
      R"([])",
      R"(["a", 80, null, {"b": 1}])",
      R"(["a", 80, null,])",
      R"("a")",
      R"(null)",
      R"( 12 )",
      R"({"name": "a", "port": 1} [])",
      "{\r\n \"name\": \"a\",\r\n \"port\": -1\r\n}",
  };
  for (const auto& text : texts) EXPECT_EQ(one_pass_result(text), sample_result(text)) << text;
}

// In one pass, the first fault in the text decides. In the first case the tree reader would report
// the trailing x, but one pass reports the wrong type of "x", which ends at byte 12 and so comes
// first.
TEST(JsonReadText, FirstViolationInTheTextDecides) {
  struct Case {
    std::string text, result;
  } cases[] = {
      // A member of the wrong kind before a syntax fault.
      {R"({"port": "x"} x)", "invalid type: string \"x\", expected u16 at line 1 column 12"},
      {R"({"port": "x", "name": })", "invalid type: string \"x\", expected u16 at line 1 column 12"},
      // An array or object where a scalar is wanted is refused at its bracket, its content unread.
      {R"({"port": [1, x]})", "invalid type: sequence, expected u16 at line 1 column 9"},
      {R"({"name": {"a" 1}})", "invalid type: map, expected a string at line 1 column 9"},
      {"{\"port\": " + std::string(200, '['), "invalid type: sequence, expected u16 at line 1 column 9"},
      // A missing member is known at the closing brace, not before it.
      {R"({"name": "a"} x)", "missing field `port` at line 1 column 13"},
      {R"({"name": "a")", "EOF while parsing an object at line 1 column 12"},
      {R"({"name": "a" x})", "expected `,` or `}` at line 1 column 14"},
      // A repeated member is known by its key.
      {R"({"name": "a", "name": x)", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a", "name")", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a", "nam)", "EOF while parsing a string at line 1 column 18"},
      // Too few elements at the closing bracket; an element too many at its first byte.
      {R"(["a"] x)", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
      {R"(["a" x])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a", 80, null, x])", "trailing characters at line 1 column 17"},
      {R"(["a", 80, null, [1 2]])", "trailing characters at line 1 column 17"},
      {R"(["a", 80, null,)", "EOF while parsing a value at line 1 column 15"},
      {R"(["a", 80, null)", "EOF while parsing a list at line 1 column 14"},
      // A scalar where the record is wanted is read to its end first.
      {R"("a)", "EOF while parsing a string at line 1 column 2"},
      {R"("a" x)", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
  };
  // Each one-pass result, record or message, is compared with the case.
  for (const auto& c : cases) EXPECT_EQ(one_pass_result(c.text), c.result) << c.text;

  // Applies the per-member callback to a map read straight from the text, reading every value as
  // u64.
  auto map_error = [](std::string_view text) {
    const Status s = read_text(text, [](Reader& in) {
      return read_map(in, [](const std::string&, Reader& value) {
        std::uint64_t n = 0;
        // read picks its reader from n's type.
        return read(value, n);
      });
    });
    return s ? std::string("(no error)") : s.error();
  };
  // Maps, unlike records, accept a repeated key.
  EXPECT_EQ(map_error(R"({"a": 1, "a": 2})"), "(no error)");
  // The bad value at column 8 comes before the bad key, so the value's fault wins.
  EXPECT_EQ(map_error(R"({"a": -1, x})"), "invalid value: integer `-1`, expected u64 at line 1 column 8");
  // `{"a": 1, x` is ten bytes, so the key fault sits at column 10.
  EXPECT_EQ(map_error(R"({"a": 1, x})"), "key must be a string at line 1 column 10");
  // The array is refused at its bracket, so its inner syntax fault is never reached.
  EXPECT_EQ(map_error(" [1 x]"), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(map_error("{\"a\": 1} {"), "trailing characters at line 1 column 10");
}

// The same fault stands at the same column in a member that is read and in one that is skipped,
// whether it sits in a string, in an array or in an object, in a key or in a value.
TEST(JsonReadText, SkippedMembersReportFaultsWhereReadOnesDo) {
  // The shared head of every control-character message in the cases below.
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  // "name" is read and "nime" is skipped. Both keys have the same length, so the fault sits at the
  // same column in each text.
  struct Case {
    std::string known, skipped, result;
  } cases[] = {
      {"{\"name\": \"a\tb\"}", "{\"nime\": \"a\tb\"}", control + " at line 1 column 12"},
      {"{\"name\": \"a\nb\"}", "{\"nime\": \"a\nb\"}", control + " at line 2 column 0"},
      {"{\"name\": \"\\\t\"}", "{\"nime\": \"\\\t\"}", "invalid escape at line 1 column 12"},
      {"{\"name\": \"\\u00\"}", "{\"nime\": \"\\u00\"}", "invalid escape at line 1 column 15"},
      {"{\"name\": \"a\xE9\"}", "{\"nime\": \"a\xE9\"}", "invalid unicode code point at line 1 column 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_pass_result(c.known), c.result) << c.known;
    EXPECT_EQ(one_pass_result(c.skipped), c.result) << c.skipped;
  }
  // Nested: the fault one level down in an array, and in an object's value and key, at the column of
  // the known member's string, shifted by the bracket.
  EXPECT_EQ(one_pass_result("{\"nime\": [\"\tb\"]}"), control + " at line 1 column 12");
  // The fault byte is at 16: ten bytes to the outer bracket, then `1, [` and the quote.
  EXPECT_EQ(one_pass_result("{\"nime\": [1, [\"\tb\"]]}"), control + " at line 1 column 16");
  // `{"nime": {"k": "` is 16 bytes, so the tab is at 17.
  EXPECT_EQ(one_pass_result("{\"nime\": {\"k\": \"\tb\"}}"), control + " at line 1 column 17");
  // Here the fault is in a key one level down: `{"nime": {"` is 11 bytes, so the tab is at 12.
  EXPECT_EQ(one_pass_result("{\"nime\": {\"\tb\": 1}}"), control + " at line 1 column 12");
  // A fault in a top-level key is found while the key is matched against the fields.
  EXPECT_EQ(one_pass_result("{\"\tb\": 1}"), control + " at line 1 column 3");
  // And where the tree puts them.
  for (const std::string text :
       {"{\"nime\": [\"\tb\"]}", "{\"nime\": {\"k\": \"\tb\"}}", "{\"nime\": {\"\tb\": 1}}"})
    EXPECT_EQ(one_pass_result(text), parse_error(text)) << text;
}

// The record's own object is level 1, so only 126 brackets fit inside it. `{"x": ` is 6 bytes, so
// the 127th bracket fails at 133. A top-level run of brackets is refused by type, not by depth:
// the array form wants a string first, and the second bracket is a sequence at column 1.
TEST(JsonReadText, NestsAtMost127LevelsSkippedMembersIncluded) {
  // The record is the first level.
  const std::string ok =
      "{\"x\": " + std::string(126, '[') + std::string(126, ']') + ", \"name\": \"a\", \"port\": 1}";
  EXPECT_EQ(one_pass_result(ok), "a:1:-");
  const std::string deep =
      "{\"x\": " + std::string(127, '[') + std::string(127, ']') + ", \"name\": \"a\", \"port\": 1}";
  EXPECT_EQ(one_pass_result(deep), "recursion limit exceeded at line 1 column 133");
  std::string objects = "{\"x\": ";
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // 6 bytes, then 126 five-byte `{"a":` groups, then the 127th `{` gives 6 + 630 + 1 = 637.
  EXPECT_EQ(one_pass_result(objects), "recursion limit exceeded at line 1 column 637");
  // The second `{` is not a key, so this fails at column 2 long before any depth limit.
  EXPECT_EQ(skip_error(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
  // Skipping hits the same limit at the same column as the tree parser.
  EXPECT_EQ(skip_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // A record inside arrays counts its levels as well.
  EXPECT_EQ(one_pass_result(std::string(127, '[')),
            "invalid type: sequence, expected a string at line 1 column 1");
}

TEST(JsonReadText, NullAndValuesLeftUnread) {
  // Reports whether read_null saw null, or gives read_text's error, which overrides whatever the
  // callback recorded.
  auto optional_runtime = [](std::string_view text) {
    // The value left in seen if the callback does not run.
    std::string seen = "unread";
    const Status s = read_text(text, [&seen](Reader& in) -> Status {
      // When the value is not null, read_null leaves it unread, and read_text then skips it.
      seen = read_null(in) ? "null" : "other";
      return {};
    });
    return s ? seen : s.error();
  };
  EXPECT_EQ(optional_runtime(" null "), "null");
  // A truncated null gives the same message as from the tree parser.
  EXPECT_EQ(optional_runtime("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(optional_runtime("nulx"), "expected ident at line 1 column 4");
  // What read_null leaves unread is skipped, with its faults.
  EXPECT_EQ(optional_runtime("[1, {\"a\": null}]"), "other");
  // The skipped value's syntax fault still fails the read.
  EXPECT_EQ(optional_runtime("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(optional_runtime(""), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace vq::json
