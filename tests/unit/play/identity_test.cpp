// The player's identity: the game key and callsign rules, player.json saved and read with the key protected,
// and what a failed or killed save leaves.

#include "play/identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/protect/protect.hpp"
#include "support/support.hpp"

// posix_spawn below passes environ, so the helper inherits the data and configuration folders that
// the fixture set, and it writes the same player.json.
extern char** environ;

namespace vq {
namespace {

// The texts are compared byte for byte, including the UTF-8 dash and ellipsis, so any change in
// wording must be made here too.
constexpr const char* TOO_SHORT = "game key looks too short — paste the full kvt_game_… key";
constexpr const char* TOO_LONG = "game key looks too long";
constexpr const char* BAD_KEY_BYTE = "game key contains whitespace or invalid characters";
constexpr const char* NAME_SHORT = "display name must be at least 3 characters";
constexpr const char* NAME_LONG = "display name must be at most 20 characters";
constexpr const char* NAME_ENDS = "display name must start and end with a letter or number";
constexpr const char* NAME_DOUBLE = "display name cannot contain double spaces";
constexpr const char* NAME_CHARS = "display name may contain only ASCII letters, numbers, and single spaces";
constexpr const char* NAME_RESERVED = "that display name is reserved";
// This is the status expected whenever no stored record can be read: no key configured and a null
// name.
constexpr const char* NO_IDENTITY = R"({"key_configured":false,"display_name":null})";

// A case yields the accepted value, or the error text when `error` is set.
struct Case {
  std::string in;
  std::string out;
  bool error;
};

// The checker must return something with ok(), operator* and error(), all comparable to a string.
// Outcome and text are checked separately, and the input is quoted so that surrounding blanks
// show.
template <class F>
void check_cases(F check, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = check(c.in);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << "'" << c.in << "'";
    EXPECT_EQ(r.ok(), !c.error) << "'" << c.in << "'";
  }
}

// The accepted value is the trimmed key. Eight bytes pass and seven are too short; 256 pass and
// 257 are too long. "a b" is refused as too short rather than for its space, so length is tested
// first. After that, spaces, control bytes, DEL and non-ASCII bytes are refused, while quotes,
// backslashes and brackets are allowed.
TEST(ValidateGameKey, TestsLengthThenCharacters) {
  check_cases(play::validate_game_key, {
                                           {"abcdefgh", "abcdefgh", false},
                                           {"abcdefg", TOO_SHORT, true},
                                           {"", TOO_SHORT, true},
                                           {" \t\n ", TOO_SHORT, true},
                                           {"a b", TOO_SHORT, true},  // length before the space
                                           {"  kvt_game_1  ", "kvt_game_1", false},
                                           {std::string(256, 'k'), std::string(256, 'k'), false},
                                           {std::string(257, 'k'), TOO_LONG, true},
                                           {std::string(200, ' ') + "kvt_game_1", "kvt_game_1", false},
                                           {"abcd efgh", BAD_KEY_BYTE, true},
                                           {"abcdefgh\x01", BAD_KEY_BYTE, true},
                                           {"abcdefgh\x7F", BAD_KEY_BYTE, true},
                                           {"kvt_gam\xC3\xA9_1", BAD_KEY_BYTE, true},
                                           {"!~\"\\{}[]", "!~\"\\{}[]", false},
                                       });
}

// Length counts characters, not bytes: "\xC3\xA9" is two bytes but one character, so it is too
// short. The first and last characters must be ASCII letters or digits. Double spaces and other
// characters are reported by whichever comes first in the name. Reserved names match regardless of
// case, but only whole: "admin1" and "ad min" pass.
TEST(ValidateDisplayName, TestsInTheirOrder) {
  check_cases(play::validate_display_name, {
                                               {"abc", "abc", false},
                                               {"Ace Pilot 7", "Ace Pilot 7", false},
                                               {"abcdefghij0123456789", "abcdefghij0123456789", false},
                                               {"abcdefghij0123456789x", NAME_LONG, true},
                                               {"ab", NAME_SHORT, true},
                                               {"", NAME_SHORT, true},
                                               {"\xC3\xA9", NAME_SHORT, true},  // one letter, two bytes
                                               {" abc", NAME_ENDS, true},
                                               {"abc ", NAME_ENDS, true},
                                               {"abc\xC3\xA9", NAME_ENDS, true},
                                               {"a  b", NAME_DOUBLE, true},
                                               {"a_b  c", NAME_CHARS, true},  // the underscore comes first
                                               {"a  b_c", NAME_DOUBLE, true},
                                               {"a-b", NAME_CHARS, true},
                                               {"a\xC3\xA9z", NAME_CHARS, true},
                                               {"admin", NAME_RESERVED, true},
                                               {"SYSTEM", NAME_RESERVED, true},
                                               {"Moderator", NAME_RESERVED, true},
                                               {"sErVeR", NAME_RESERVED, true},
                                               {"administrator", NAME_RESERVED, true},
                                               {"admin1", "admin1", false},
                                               {"ad min", "ad min", false},
                                           });
}

// A data folder and a configuration folder (the protection key) of the test's own.
class PlayerFile : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp exists before the environment variables and the
  // file path that use it.
  test::TempDir tmp;
  test::ScopedEnv data{"VANTOR_QUELL_DATA_DIR", (tmp / "data").string()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  std::filesystem::path file = tmp / "data" / "player.json";
};

TEST_F(PlayerFile, SavedPairReadsBackWithTheKeyProtected) {
  // Both the key's surrounding spaces and the returned status show that save trims the key before
  // storing it.
  auto saved = play::save_player_config("  kvt_game_0123456789  ", "Ace Pilot");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, R"({"key_configured":true,"display_name":"Ace Pilot"})");

  const std::string bytes = test::read_file(file);
  // The stored file is JSON indented by two spaces, with the key first under the protected prefix
  // and the name last.
  const std::string head = "{\n  \"game_key\": \"" + std::string(protect::PROTECTED_PREFIX);
  const std::string tail = "\",\n  \"display_name\": \"Ace Pilot\"\n}";
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  EXPECT_EQ(bytes.find("kvt_game_"), std::string::npos);
  // Three line breaks mean one after the brace, one between the members and one before the closing
  // brace, with none at the end of the file.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);

  // Loading opens the key with the same configuration folder's protection key, so the plain key
  // comes back.
  auto loaded = play::load_player_config(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->game_key, "kvt_game_0123456789");
  EXPECT_EQ(loaded->display_name, "Ace Pilot");
  EXPECT_EQ(play::get_player_status(), R"({"key_configured":true,"display_name":"Ace Pilot"})");
  // Only temporary files of a save could sit next to it; none is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "data"), {}), 1);
}

TEST_F(PlayerFile, PlainKeyIsReadAndTheNextSaveProtectsIt) {
  // The members are in another order, there is an extra member and the key is unprotected; all of
  // this is still accepted.
  test::write_file(file, "{\"display_name\": \"Bravo\", \"extra\": 1, \"game_key\": \"kvt_game_plain\"}");
  auto loaded = play::load_player_config(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->game_key, "kvt_game_plain");
  EXPECT_EQ(play::get_player_status(), R"({"key_configured":true,"display_name":"Bravo"})");

  // Writing the loaded pair back replaces the plain key with a protected one, and loading still
  // gives the same key.
  ASSERT_TRUE(play::write_player_config(loaded->game_key, loaded->display_name).ok());
  EXPECT_EQ(test::read_file(file).find("kvt_game_plain"), std::string::npos);
  EXPECT_EQ(play::load_player_config(file)->game_key, "kvt_game_plain");
}

// An array of two strings and whitespace around the record are accepted. A key of only blanks
// counts as unconfigured, while a blank name is reported as it is and an empty name as null.
TEST_F(PlayerFile, StatusOfStoredRecords) {
  struct {
    std::string content;
    std::string status;
  } cases[] = {
      {R"(["kvt_game_plain", "Bravo"])", R"({"key_configured":true,"display_name":"Bravo"})"},
      {" \r\n{\"game_key\": \"kvt_game_plain\", \"display_name\": \"Bravo\"}\n\t",
       R"({"key_configured":true,"display_name":"Bravo"})"},
      {R"({"game_key": " ", "display_name": "Bravo"})", R"({"key_configured":false,"display_name":"Bravo"})"},
      {R"({"game_key": "kvt_game_plain", "display_name": "  "})",
       R"({"key_configured":true,"display_name":"  "})"},
      {R"({"game_key": "kvt_game_plain", "display_name": ""})",
       R"({"key_configured":true,"display_name":null})"},
      // Each of these is no identity at all.
      {"\xEF\xBB\xBF{\"game_key\": \"kvt_game_plain\", \"display_name\": \"Bravo\"}", NO_IDENTITY},
      {R"({"game_key": "kvt_game_plain"})", NO_IDENTITY},
      {R"({"game_key": "kvt_game_plain", "display_name": "Bravo"} x)", NO_IDENTITY},
      {R"({"game_key": "a", "game_key": "b", "display_name": "Bravo"})", NO_IDENTITY},
      {R"({"game_key": 5, "display_name": "Bravo"})", NO_IDENTITY},
      {R"(["kvt_game_plain", "Bravo", "x"])", NO_IDENTITY},
      {"{\"game_key\": \"kvt_game_plain\", \"display_name\": \"Br\xFF\"}", NO_IDENTITY},
      {"{\"game_key\": \"" + std::string(protect::PROTECTED_PREFIX) + "AAAA\", \"display_name\": \"Bravo\"}",
       NO_IDENTITY},
      {"{", NO_IDENTITY},
      {"", NO_IDENTITY},
  };
  // Each case overwrites the same file, so the status reflects only that content.
  for (const auto& c : cases) {
    test::write_file(file, c.content);
    EXPECT_EQ(play::get_player_status(), c.status) << c.content;
  }
  // A missing file is also no identity, not an error.
  std::filesystem::remove(file);
  EXPECT_EQ(play::get_player_status(), NO_IDENTITY);
}

TEST_F(PlayerFile, KeyProtectedForAnotherUserOrTamperedIsNoIdentity) {
  ASSERT_TRUE(play::write_player_config("kvt_game_0123456789", "Ace Pilot").ok());
  const std::string saved = test::read_file(file);
  {
    // Another configuration folder means another protection key, and the stored value cannot be
    // opened with it.
    test::ScopedEnv other{"XDG_CONFIG_HOME", (tmp / "other-user").string()};
    EXPECT_EQ(play::load_player_config(file), std::nullopt);
    EXPECT_EQ(play::get_player_status(), NO_IDENTITY);
  }
  std::string tampered = saved;
  const auto at = tampered.find(protect::PROTECTED_PREFIX) + protect::PROTECTED_PREFIX.size() + 30;
  // Choosing 'B' when the character was 'A' guarantees that the character changes, so
  // authentication fails.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  test::write_file(file, tampered);
  EXPECT_EQ(play::load_player_config(file), std::nullopt);
  EXPECT_EQ(play::get_player_status(), NO_IDENTITY);
}

TEST_F(PlayerFile, FailedSavesLeaveTheFileAlone) {
  ASSERT_TRUE(play::write_player_config("kvt_game_0123456789", "Ace Pilot").ok());
  const std::string before = test::read_file(file);

  // Validation errors come back as the validators' own texts, with no prefix.
  auto bad_name = play::save_player_config("kvt_game_other", " Ace");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), NAME_ENDS);
  auto bad_key = play::save_player_config("", "Ace");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), TOO_SHORT);

  {
    // The protection key cannot be made: nothing is written.
    test::write_file(tmp / "blocker", "");
    test::ScopedEnv broken{"XDG_CONFIG_HOME", (tmp / "blocker" / "config").string()};
    auto r = play::write_player_config("kvt_game_other", "Other");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "write player config: read protection key " +
                             (tmp / "blocker" / "config" / "vantor-quell" / "protect.key").string() +
                             ": Not a directory (os error 20)");
  }
  // The file is unchanged after all three failures, so the key is prepared before anything is
  // written.
  EXPECT_EQ(test::read_file(file), before);

  // The file cannot be replaced (a folder stands in its place).
  std::filesystem::remove(file);
  // A non-empty folder at the file's path makes replacing it fail with EISDIR.
  std::filesystem::create_directories(file / "inside");
  auto r = play::write_player_config("kvt_game_other", "Other");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "write player config: Is a directory (os error 21)");
  // Only that folder remains in the data folder, so the failed save left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "data"), {}), 1);
}

TEST_F(PlayerFile, UnusableDataFolderIsNoIdentityAndFailsSaves) {
  test::write_file(tmp / "plain-file", "");
  // A data folder under a regular file can never be created.
  test::ScopedEnv data_under_file{"VANTOR_QUELL_DATA_DIR", (tmp / "plain-file" / "data").string()};
  EXPECT_EQ(play::get_player_status(), NO_IDENTITY);
  auto r = play::save_player_config("kvt_game_0123456789", "Ace");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the rest is the system's text.
  EXPECT_EQ(r.error().rfind("create app data dir: ", 0), 0u) << r.error();
}

TEST_F(PlayerFile, WriterKilledDuringASaveLeavesAWholeFile) {
  // A helper saves two pairs in turn without pause; it is killed at arbitrary moments, and each time
  // the stored identity must be one of the two pairs, whole.
  ASSERT_TRUE(play::write_player_config("kvt_game_first_pair", "Alpha One").ok());
  const std::string program = std::string(VQ_BINARY_DIR) + "/bin/player-save-loop";
  // The helper must already be built under the build folder's bin directory.
  for (int round = 0; round < 25; ++round) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The waits spread the kill over the helper's loop and repeat every 40 rounds. For example,
    // round 0 waits 5 ms, round 5 waits 40 ms and round 6 waits 5 + 42 % 40 = 7 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping each helper before reading means that no writer is still running while the file is
    // checked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Were the helper to end on its own, the round would test no interruption at all.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended on its own: " << status;

    auto loaded = play::load_player_config(file);
    // A torn or half-written file would fail to load here.
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << test::read_file(file);
    const bool first = loaded->game_key == "kvt_game_first_pair" && loaded->display_name == "Alpha One";
    const bool second = loaded->game_key == "kvt_game_second_pair" && loaded->display_name == "Bravo Two";
    EXPECT_TRUE(first || second) << loaded->game_key << " / " << loaded->display_name;
  }
}

// player.json is read in one pass: of a syntax fault and a member of the wrong kind, missing or
// repeated, the one that comes first in the text is reported. Each pair: the record's fault before a
// syntax fault, then the mirror, a syntax fault before the record's fault.
TEST(PlayerConfigRead, FirstViolationInTheTextDecides) {
  // Columns count from 1. In {"game_key":"a<tab>b"} the tab is the 15th character, and "gamexkey"
  // has the same length, so an unknown member's contents are checked just as strictly and fault at
  // the same column.
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  struct Case {
    std::string text, result;
  } cases[] = {
      {R"({"game_key":1} x)", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"notes":[1 2],"game_key":1})", "expected `,` or `]` at line 1 column 13"},
      {R"({"game_key":"k"} x)", "missing field `display_name` at line 1 column 16"},
      {R"({"game_key":"k")", "EOF while parsing an object at line 1 column 15"},
      {R"({"game_key":"k","game_key":"k", )", "duplicate field `game_key` at line 1 column 26"},
      {R"({"game_key":"k" "game_key":"k"})", "expected `,` or `}` at line 1 column 17"},
      {R"(["k"] x)", "invalid length 1, expected struct PlayerConfig with 2 elements at line 1 column 5"},
      {R"(["k" x])", "expected `,` or `]` at line 1 column 6"},
      {R"({"game_key":"k","display_name":"n"})", "read"},
      // The same fault at the same column in the known member and in skipped ones of its length.
      {"{\"game_key\":\"a\tb\"}", control + " at line 1 column 15"},
      {"{\"gamexkey\":\"a\tb\"}", control + " at line 1 column 15"},
      {"{\"gamexkey\":[\"\tb\"]}", control + " at line 1 column 15"},
      {"{\"gamexkey\":{\"\t\":1}}", control + " at line 1 column 15"},
      {"{\"gamexkey\":{\"k\":\"\t\"}}", control + " at line 1 column 19"},
      {"{\"notes\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& c : cases) {
    auto config = play::read_player_config(c.text);
    // Success maps to "read", so one string comparison covers both outcomes; only the well-formed
    // case expects it.
    EXPECT_EQ(config ? "read" : config.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace vq
