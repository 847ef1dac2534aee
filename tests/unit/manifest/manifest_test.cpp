// The release manifest: reading its object and positional forms, its checks in their order, the version that
// names a file, and the version rule that decides what is newer.

#include "manifest/manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vq {
namespace {

// Sixty-four lowercase 'a' characters form a valid digest, so a case can spoil it by trimming one
// character or replacing some.
const std::string SHA(64, 'a');
const std::string PAYLOAD = R"({"url":"u","sha256":")" + SHA + R"(","size":5})";
// The client payload is the plain payload plus an executable, so it has one member more in both
// forms.
const std::string CLIENT_PAYLOAD =
    R"({"url":"c","sha256":")" + SHA + R"(","size":7,"executable":"game.exe"})";
// The head ends with a comma so that a component can follow directly.
const std::string HEAD = R"("schema_version":1,"product":"vantor-quell","generated_at":"g",)";
const std::string LAUNCHER =
    R"("launcher":{"version":"1.0.0","platforms":{"windows-x86_64":)" + PAYLOAD + "}}";
const std::string CLIENT =
    R"("client":{"version":"2.0.0","platforms":{"windows-x86_64":)" + CLIENT_PAYLOAD + "}}";
// The body has no outer braces, so a case can append members with a leading comma before object()
// wraps it.
const std::string BODY = HEAD + LAUNCHER + "," + CLIENT;

std::string object(const std::string& members) {
  return "{" + members + "}";
}

// A short account of what was read, or the failure text.
std::string read_result(std::string_view text) {
  // On failure the reader's text is returned as it is, position included, so cases compare the
  // message itself.
  auto m = manifest::read_manifest(text);
  if (!m) return m.error();
  std::string runtime = "none";
  // The runtime shows as its version and its number of platform entries, e.g. "3/1" for version
  // "3" with one entry.
  if (m->runtime) runtime = fmt::format("{}/{}", m->runtime->version, m->runtime->platforms.size());
  std::string client = "-";
  // Only the windows-x86_64 client entry is summed up, as url, size and executable; an empty
  // platforms map leaves "-".
  if (auto it = m->client.platforms.find("windows-x86_64"); it != m->client.platforms.end()) {
    client = fmt::format("{} {} {}", it->second.url, it->second.size, it->second.executable);
  }
  return fmt::format("ok runtime={} launchers={} client={}", runtime, m->launcher.platforms.size(), client);
}

// Reading does not validate: a component may hold no platforms, and the runtime payload's sha256
// "x" is accepted. In positional form the manifest is an array of six, whose sixth, the runtime,
// may be left off; four elements fail and a seventh is trailing text.
TEST(ManifestRead, ObjectAndPositionalForms) {
  // The result that the plain body, and every variant which changes nothing that is shown, must
  // give.
  const std::string ok = "ok runtime=none launchers=1 client=c 7 game.exe";
  // The runtime payload's fourth member is install_dir, matching the fourth element of the
  // positional form below.
  const std::string runtime_payload = R"({"url":"r","sha256":"x","size":1,"install_dir":"rt"})";
  struct Case {
    std::string text, result;
  } cases[] = {
      {object(BODY), ok},
      {object(BODY + R"(,"runtime":null)"), ok},
      {object(BODY + R"(,"runtime":{"version":"3","platforms":{"k":)" + runtime_payload + "}}"),
       "ok runtime=3/1 launchers=1 client=c 7 game.exe"},
      {object(BODY + R"(,"runtime":["3",{"k":["r","x",1,"rt"]}])"),
       "ok runtime=3/1 launchers=1 client=c 7 game.exe"},
      {object(BODY + R"(,"runtime":{})"), "missing field `version`"},
      {object(R"("schema_version":1,"generated_at":"g",)" + LAUNCHER), "missing field `product`"},
      {object(HEAD + R"("product":"vantor-quell",)" + LAUNCHER + "," + CLIENT),
       "duplicate field `product`"},
      {object(BODY + R"(,"extra":{"a":[1,{"b":[[],{}]}],"c":null},"x":"y")"), ok},
      // Of two equal platform keys the later entry is kept.
      {object(HEAD + LAUNCHER + R"(,"client":{"version":"2","platforms":{"windows-x86_64":)" +
              CLIENT_PAYLOAD + R"(,"windows-x86_64":["d","s",9,"other.exe"]}})"),
       "ok runtime=none launchers=1 client=d 9 other.exe"},
      {object(HEAD + R"("launcher":{"version":"1","platforms":{}},"client":{"platforms":{},"version":"2"})"),
       "ok runtime=none launchers=0 client=-"},
      {object(HEAD + R"("launcher":{"version":"1","platforms":[]},)" + CLIENT),
       "invalid type: sequence, expected a map"},
      {object(HEAD + R"("launcher":"1.0.0",)" + CLIENT),
       "invalid type: string \"1.0.0\", expected struct Component"},
      {object(R"("schema_version":4294967296,)" + BODY.substr(BODY.find("\"product\""))),
       "invalid value: integer `4294967296`, expected u32"},
      {object(R"("schema_version":4294967295,)" + BODY.substr(BODY.find("\"product\""))), ok},
      {"[1,\"vantor-quell\",\"g\",[\"1\",{}],[\"2\",{}]]", "ok runtime=none launchers=0 client=-"},
      {"[1,\"vantor-quell\",\"g\",[\"1\",{}],[\"2\",{}],null]", "ok runtime=none launchers=0 client=-"},
      {"[1,\"vantor-quell\",\"g\",[\"1\",{}]]", "invalid length 4, expected struct Manifest with 6 elements"},
      {"[1,\"vantor-quell\",\"g\",[\"1\",{}],[\"2\",{}],null,0]", "trailing characters"},
      {object(HEAD + LAUNCHER + R"(,"client":{"version":"2","platforms":{"w":["c","s",1]}})"),
       "invalid length 3, expected struct ClientPayload with 4 elements"},
      {object(HEAD + R"("launcher":[],)" + CLIENT),
       "invalid length 0, expected struct Component with 2 elements"},
      {" \r\n\t", "EOF while parsing a value"},
      {object(BODY) + " {}", "trailing characters"},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest"},
  };
  // Positions are the reader's own business; here the message must come first and be followed by one.
  for (const auto& c : cases) {
    const std::string result = read_result(c.text);
    // Successes are compared whole; a failure only by its message and the start of the position
    // text after it.
    if (c.result.starts_with("ok")) {
      EXPECT_EQ(result, c.result) << c.text;
    } else {
      EXPECT_TRUE(result.starts_with(c.result + " at line ")) << c.text << "\n" << result;
    }
  }
}

// Size accepts exactly the unsigned 64-bit range: zero and the largest value pass, while a
// fraction, a negative number, a quoted number and null each fail with their own message.
TEST(ManifestRead, SizeMustBeAnUnsignedInteger) {
  struct Case {
    std::string size, result;
  } cases[] = {
      {"0", "ok 0"},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"\"10\"", "invalid type: string \"10\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\n" + HEAD + LAUNCHER +
                             R"(,"client":{"version":"2","platforms":{"w":{"url":"c","sha256":"s","size":)" +
                             c.size + R"(,"executable":"e"}}}})";
    // The platform key "w" is not windows-x86_64, so the size is read back with at() rather than
    // through read_result.
    auto m = manifest::read_manifest(text);
    const std::string result = m ? "ok " + std::to_string(m->client.platforms.at("w").size) : m.error();
    // Every failure stands on line 2, right after the size value.
    const std::size_t column = text.find("\"size\":" + c.size) + 7 + c.size.size() - 2;
    // A success compares with the bare expected text; only a failure has its position appended.
    EXPECT_EQ(result, m ? c.result : fmt::format("{} at line 2 column {}", c.result, column)) << c.size;
  }
}

TEST(ManifestRead, MissingMemberIsReportedAtTheClosingBrace) {
  const std::string text =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"product\": \"vantor-quell\",\n"
      "  \"generated_at\": \"2024-05-01T12:00:00Z\",\n"
      "  \"launcher\": {\n"
      "    \"version\": \"0.2.0\",\n"
      "    \"platforms\": {\n"
      "      \"windows-x86_64\": {\"url\": \"https://h/l.exe\", \"sha256\": \"" +
      SHA +
      "\", \"size\": 10}\n"
      "    }\n"
      "  },\n"
      "  \"notes\": [\"ünïcödé\", {\"nested\": [1, 2]}],\n"
      "  \"runtime\": null\r\n"
      "\r\n"
      "}";
  // The absence of the client member is known only when the object closes, so the error points at
  // the closing brace.
  EXPECT_EQ(read_result(text), "missing field `client` at line 14 column 1");
}

// A manifest that passes validation; each case below spoils it in one or more ways.
manifest::Manifest valid_manifest() {
  manifest::Manifest m;
  m.schema_version = 1;
  m.product = "vantor-quell";
  m.generated_at = "2024-05-01T12:00:00Z";
  m.launcher.version = "0.2.0";
  // A plain payload is url, sha256 and size, in that order.
  m.launcher.platforms["windows-x86_64"] = manifest::PlatformPayload{"https://h/l.exe", SHA, 10};
  m.client.version = "1.4.0";
  // A client payload adds the executable's path after the size.
  m.client.platforms["windows-x86_64"] = manifest::ClientPayload{"https://h/c.zip", SHA, 20, "bin/game.exe"};
  return m;
}

// The order shown is schema_version, product, the version fields, generated_at, then each launcher
// entry before the client entries, and within an entry sha256, size, url, executable. Each case
// makes several faults at once where that order is what is being tested.
TEST(ManifestValidate, ChecksRunInTheirOrder) {
  using Spoil = std::function<void(manifest::Manifest&)>;
  // Both helpers use at(), so they assume the valid manifest's windows-x86_64 entries still exist.
  auto client = [](manifest::Manifest& m) -> manifest::ClientPayload& {
    return m.client.platforms.at("windows-x86_64");
  };
  auto launcher = [](manifest::Manifest& m) -> manifest::PlatformPayload& {
    return m.launcher.platforms.at("windows-x86_64");
  };
  struct Case {
    std::string name;
    Spoil spoil;
    std::string error;  // empty: passes
  } cases[] = {
      {"valid", [](manifest::Manifest&) {}, ""},
      {"schema first",
       [](manifest::Manifest& m) {
         // Product, launcher version and generated_at are spoiled too, yet only the schema version
         // is reported.
         m.schema_version = 0;
         m.product = "x";
         m.launcher.version.clear();
         m.generated_at.clear();
       },
       "unsupported manifest schema_version 0 (want 1)"},
      {"schema 2", [](manifest::Manifest& m) { m.schema_version = 2; },
       "unsupported manifest schema_version 2 (want 1)"},
      {"capitals", [](manifest::Manifest& m) { m.product = "Vantor-Quell"; },
       "unexpected product \"Vantor-Quell\""},
      {"trailing space", [](manifest::Manifest& m) { m.product = "vantor-quell "; },
       "unexpected product \"vantor-quell \""},
      {"escapes", [](manifest::Manifest& m) { m.product = std::string("a\"\\\t\r\n\x01\x7f", 8) + '\0'; },
       "unexpected product \"a\\\"\\\\\\t\\r\\n\\u{1}\\u{7f}\\0\""},
      {"space version passes", [](manifest::Manifest& m) { m.launcher.version = " "; }, ""},
      {"version before generated_at",
       [](manifest::Manifest& m) {
         // With both the client version and generated_at empty, the version fields are reported.
         m.client.version.clear();
         m.generated_at.clear();
       },
       "manifest missing required version fields"},
      {"generated_at", [](manifest::Manifest& m) { m.generated_at.clear(); },
       "manifest missing generated_at"},
      {"sha256 length", [&](manifest::Manifest& m) { client(m).sha256.pop_back(); },
       "client.windows-x86_64: sha256 must be 64 hex chars, got 63"},
      {"sha256 upper", [&](manifest::Manifest& m) { client(m).sha256[5] = 'A'; },
       "client.windows-x86_64: sha256 must be lowercase hex"},
      {"sha256 g", [&](manifest::Manifest& m) { client(m).sha256[5] = 'g'; },
       "client.windows-x86_64: sha256 must be hexadecimal"},
      {"sha256 multi-byte", [&](manifest::Manifest& m) { client(m).sha256.replace(0, 2, "é"); },
       "client.windows-x86_64: sha256 must be hexadecimal"},
      {"size before url",
       [&](manifest::Manifest& m) {
         // Size and url are both spoiled; the size error is the one reported.
         client(m).size = 0;
         client(m).url.clear();
       },
       "client.windows-x86_64: size must be > 0"},
      {"sha256 before size",
       [&](manifest::Manifest& m) {
         // A one-character digest is reported before the zero size.
         client(m).size = 0;
         client(m).sha256 = "x";
       },
       "client.windows-x86_64: sha256 must be 64 hex chars, got 1"},
      {"url", [&](manifest::Manifest& m) { client(m).url.clear(); }, "client.windows-x86_64: url required"},
      {"launcher before client",
       [&](manifest::Manifest& m) {
         // The client entry's url fault loses to the launcher's size fault, since launcher entries
         // are checked first.
         client(m).url.clear();
         launcher(m).size = 0;
       },
       "launcher.windows-x86_64: size must be > 0"},
      {"url before executable",
       [&](manifest::Manifest& m) {
         // The windows-x86_64 entry lacks its executable and a new entry "other" lacks its url;
         // the url error of "other" is the one reported.
         client(m).executable.clear();
         m.client.platforms["other"] = manifest::ClientPayload{"", SHA, 1, "x"};
       },
       "client.other: url required"},
      {"executable", [&](manifest::Manifest& m) { client(m).executable.clear(); },
       "client.windows-x86_64: executable required"},
      {"no platform entry passes",
       [](manifest::Manifest& m) {
         // No launcher entry, a client entry under an empty key and a runtime with no entries all
         // pass: validation demands no particular platform key.
         m.launcher.platforms.clear();
         m.client.platforms = {{"", manifest::ClientPayload{"u", SHA, 1, "e"}}};
         m.runtime = manifest::RuntimeComponent{"1", {}};
       },
       ""},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh valid manifest, so faults never carry over between cases.
    manifest::Manifest m = valid_manifest();
    c.spoil(m);
    const Status s = manifest::validate_manifest(m);
    EXPECT_EQ(s ? "" : s.error(), c.error) << c.name;
  }

  // The runtime comes last and is checked only when present: its version, then per entry sha256,
  // size, url and install_dir.
  struct RuntimeCase {
    // A runtime component is a version and its platform map; a runtime payload is url, sha256,
    // size and install_dir.
    manifest::RuntimeComponent runtime;
    std::string error;
  } runtime_cases[] = {
      {{"", {{"w", manifest::RuntimePayload{"", "", 0, ".."}}}}, "runtime: version required"},
      {{"1", {{"w", manifest::RuntimePayload{"u", "AB", 1, "rt"}}}},
       "runtime.w: sha256 must be 64 hex chars, got 2"},
      {{"1", {{"w", manifest::RuntimePayload{"", SHA, 0, ""}}}}, "runtime.w: size must be > 0"},
      {{"1", {{"w", manifest::RuntimePayload{"", SHA, 1, ""}}}}, "runtime.w: url required"},
      {{"1", {{"w", manifest::RuntimePayload{"u", SHA, 1, ""}}}}, "runtime.w: install_dir required"},
      {{"1", {{"w", manifest::RuntimePayload{"u", SHA, 1, ".."}}}},
       "runtime.w: install_dir must be a plain directory name, got \"..\""},
      {{"1", {{"w", manifest::RuntimePayload{"u", SHA, 1, "rt"}}}}, ""},
      {{"1", {}}, ""},
  };
  for (const auto& c : runtime_cases) {
    manifest::Manifest m = valid_manifest();
    m.runtime = c.runtime;
    const Status s = manifest::validate_manifest(m);
    EXPECT_EQ(s ? "" : s.error(), c.error) << c.runtime.version;
  }
}

// Only an empty name, "." and "..", and names holding a forward or back slash are rejected; "...",
// a drive-like "C:" and a lone space pass. The rejected name is quoted with backslashes doubled.
TEST(ManifestValidate, InstallDirIsOnePlainName) {
  struct Case {
    std::string dir, error;
  } cases[] = {
      {"rt", ""},
      {"...", ""},
      {"C:", ""},
      {" ", ""},
      {"", "install_dir required"},
      {".", "install_dir must be a plain directory name, got \".\""},
      {"..", "install_dir must be a plain directory name, got \"..\""},
      {"a/b", "install_dir must be a plain directory name, got \"a/b\""},
      {"a\\b", "install_dir must be a plain directory name, got \"a\\\\b\""},
  };
  for (const auto& c : cases) {
    const Status s = manifest::check_install_dir(c.dir);
    EXPECT_EQ(s ? "" : s.error(), c.error) << c.dir;
  }
  // Payload errors are prefixed with the component and platform key, runtime errors with "runtime"
  // and the key, each joined by a dot, a colon and a space.
  EXPECT_EQ(manifest::payload_error_text("launcher", "k", "inner"), "launcher.k: inner");
  EXPECT_EQ(manifest::runtime_error_text("k", "inner"), "runtime.k: inner");
}

// A version fails only when it holds a forward slash, a backslash or a NUL; the whole version is
// quoted in the error, with the NUL written as \0 and a backslash doubled.
TEST(ManifestVersion, NamesAFileOnlyAsOnePlainPart) {
  struct Case {
    std::string version, error;
  } cases[] = {
      {"2.0.1", ""},
      {"v1.0.0-rc.1+build.5", ""},
      {"...", ""},
      {"", ""},
      // Only ever part of a longer plain name such as "client-windows-x86_64-...zip".
      {".", ""},
      {"..", ""},
      {"1.0.0/../../x", R"(manifest version "1.0.0/../../x" cannot name a file)"},
      {"/etc", R"(manifest version "/etc" cannot name a file)"},
      {"..\\x", R"(manifest version "..\\x" cannot name a file)"},
      {std::string("1.0\0x", 5), R"(manifest version "1.0\0x" cannot name a file)"},
  };
  for (const auto& c : cases) {
    const Status s = manifest::check_version_names_file(c.version);
    EXPECT_EQ(s ? "" : s.error(), c.error) << c.version;
  }
}

// When both sides read as semantic versions, after one optional lower-case v, precedence decides,
// with build metadata also ordered: numbers below text, more identifiers above fewer, and any
// build above none. Otherwise, in every case shown, the candidate is newer exactly when its text
// differs from the current, so "1.2" counts as newer than "1.3". An absent current makes any
// candidate newer.
TEST(VersionRule, OrdersBySemanticVersionsWithFallBacks) {
  const std::optional<std::string> absent;
  struct Case {
    std::string candidate;
    std::optional<std::string> current;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.1.9", true},
      {"1.10.0", "1.9.0", true},
      {"1.2.0", "1.2.0", false},
      {"v1.2.0", "1.2.0", false},
      {"1.2.0", "v1.2.0", false},
      {"1.1.0", "1.2.0", false},
      {"1.2.0", absent, true},
      {"1.2.0", "build-7", true},
      {"1.2.0", " 1.2.0", true},
      {"V1.2.0", "1.2.0", true},
      {"V1.2.0", "V1.2.0", false},
      {"1.2", "1.3", true},
      {"1.2", "1.2", false},
      {"", "", false},
      {"", absent, true},
      {"01.2.0", "1.2.0", true},
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2.0", "1.2.0-rc.1", true},
      {"1.2.0-beta.2", "1.2.0-beta.10", false},
      {"1.2.0-beta", "1.2.0-alpha", true},
      {"1.2.0-alpha.1", "1.2.0-alpha", true},
      {"1.2.0-1", "1.2.0-alpha", false},
      {"1.2.0+b", "1.2.0+a", true},
      {"1.2.0+1", "1.2.0", true},
      {"1.2.0", "1.2.0+1", false},
      {"1.2.0+010", "1.2.0+10", true},
      // Identifiers that order differently as numbers and as text.
      {"1.2.0-10", "1.2.0-9", true},
      {"1.2.0-a10", "1.2.0-a9", false},
      {"1.2.0+10", "1.2.0+9", true},
      {"1.2.0+a10", "1.2.0+a9", false},
      {"1.2.0+2", "1.2.0+10", false},
      {"1.2.0+0010", "1.2.0+9", true},
      {"1.2.0+1", "1.2.0+a", false},
      {"1.2.0+1.a", "1.2.0+1", true},
      {"1.2.0-rc.1+b", "1.2.0-rc.1+a", true},
      {"1.2.0-99999999999999999999999", "1.2.0-99999999999999999999998", true},
      // The core numbers go up to the 64-bit limit; one more is no version.
      {"18446744073709551615.0.0", "18446744073709551614.0.0", true},
      {"18446744073709551616.0.0", "99.0.0", true},
      {"1.0.0", "18446744073709551616.0.0", true},
      // Only one lower-case v is dropped, and nothing may surround the version.
      {"vv1.2.0", "1.0.0", true},
      {"vv1.2.0", "vv1.2.0", false},
      {"v", "", true},
      {"1.2.0 ", "1.0.0", true},
      {"1.2.0-01", "1.0.0", true},
      {"1.2.0-01", "1.2.0-01", false},
      {"1.2.0-", "1.0.0", true},
      {"1.2.0+", "1.0.0", true},
      {"1.2.0-a..b", "1.0.0", true},
      {"1.2.0-a_b", "1.3.0", true},
      {"2.0.0", "1.2.0-a_b", true},
      {"1.0.0", "2.0.0-", true},
      {"0.1.9", "0.1.9", false},
  };
  // The message shows both sides quoted, so surrounding spaces stay visible.
  for (const auto& c : cases) {
    EXPECT_EQ(manifest::is_newer_version(c.candidate, c.current), c.newer)
        << "'" << c.candidate << "' over '" << c.current.value_or("(absent)") << "'";
  }
}

// The manifest is read in one pass: of a syntax fault and a member of the wrong kind, missing or
// repeated, the one that comes first in the text is reported. Each pair: the record's fault before a
// syntax fault, then the mirror, a syntax fault before the record's fault.
TEST(ManifestRead, FirstViolationInTheTextDecides) {
  // The prefix is 72 characters and stops right after the positional launcher, leaving the object
  // open; the columns below count from it. With "} x" appended, the closing brace at column 73
  // reveals the missing client before the stray x at column 75 is read, while with " x}" the x at
  // column 74 comes first.
  const std::string launcher = R"({"schema_version":1,"product":"p","generated_at":"g","launcher":["1",{}])";
  struct Case {
    std::string text, result;
  } cases[] = {
      {R"({"schema_version":"1"} x)", R"(invalid type: string "1", expected u32 at line 1 column 21)"},
      {R"({"notes":[1 2],"schema_version":"1"})", "expected `,` or `]` at line 1 column 13"},
      {launcher + "} x", "missing field `client` at line 1 column 73"},
      {launcher + " x}", "expected `,` or `}` at line 1 column 74"},
      {launcher, "EOF while parsing an object at line 1 column 72"},
      {R"({"product":"a","product":"b", )", "duplicate field `product` at line 1 column 24"},
      {R"({"product":"a" "product":"b"})", "expected `,` or `}` at line 1 column 16"},
      // A part of the manifest is read the same way, and an unknown member with every syntax check.
      {launcher + R"(,"client":{"version":"2","platforms":{"w":{"size":-1,"url":)",
       "invalid value: integer `-1`, expected u64 at line 1 column 124"},
      {launcher + R"(,"client":{"version":"2","platforms":{"w":["c","s",1,"e",[}})",
       "trailing characters at line 1 column 130"},
      {R"({"notes":[{"a":"\uDC00"}],"schema_version":"1"})",
       "lone leading surrogate in hex escape at line 1 column 22"},
      {"{\"notes\":" + std::string(126, '[') + std::string(126, ']') + "}",
       "missing field `schema_version` at line 1 column 262"},
      {"{\"notes\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 136"},
  };
  // Each failure is compared whole, position included, so the column of the fault found first is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(read_result(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace vq
