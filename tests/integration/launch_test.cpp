// The game launch through the bridge driver, with a fake client that records how it was started.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "play/identity.hpp"
#include "support/bridge.hpp"
#include "support/release.hpp"
#include "support/support.hpp"
#include "ticket_service.hpp"

namespace vq {
namespace {

// A well-formed game key. The tests check that it reaches the service as typed, and that it never
// appears as plain text in the stored player.json.
constexpr const char* KEY = "kvt_game_0123456789";
// The refusal returned when only one of key and callsign is given. A callsign of blanks counts as
// not given.
constexpr const char* ENTER_BOTH = "enter both the game key and a callsign, or leave both blank";

// One launcher run: its data and configuration folders, a ticket service, and a client that writes
// its folder and arguments, one per line, to `record` when it starts.
class Launch : public ::testing::Test {
 protected:
  // Members are built in declaration order, so this folder must come first: the paths below and
  // the driver's environment are all derived from it.
  test::TempDir tmp;
  // Declared before the driver, because the driver's environment needs this service's address.
  test::TicketService service;
  std::filesystem::path data = tmp / "data";
  std::filesystem::path client = data / "client";
  // The fake client writes this file through a ".part" file and a rename, so once it exists it
  // holds the whole record.
  std::filesystem::path record = tmp / "started.txt";
  // The test reads player.json with the same protection key as the driver.
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  // The driver sees the same configuration folder as the test, so both use one protection key. Its
  // home is the temporary folder, and its ticket address is the fake service.
  test::BridgeDriver driver{{{"VANTOR_QUELL_DATA_DIR", data.string()},
                             {"XDG_CONFIG_HOME", (tmp / "config").string()},
                             {"HOME", tmp.path().string()},
                             {"VANTOR_QUELL_MINT_URL", service.base_url()}}};

  // With no program text, the client is a shell script that records its working folder and then
  // each argument, one per line. Any other text becomes the executable's contents as it stands.
  // The manifest names bin/game as the executable.
  void install_client(std::string_view program = "") {
    // Doubled braces are fmt's escape for the shell's literal `{ ... }` group. {0} places the
    // record path twice, once for the ".part" file and once for the rename target.
    const std::string script =
        program.empty()
            ? fmt::format(
                  "#!/bin/sh\n{{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }} > '{0}.part'"
                  " && mv '{0}.part' '{0}'\n",
                  record.string())
            : std::string(program);
    test::write_file(client / "bin" / "game", script);
    test::write_file(
        client / "install.json",
        R"({"version":"1.0.0","executable":"bin/game","platform":"windows-x86_64","runtime_dir":null})");
    test::write_file(client / "version.txt", "1.0.0\n");
  }

  // Writes player.json by hand, without the driver, with both fields exactly as given.
  void store(std::string_view game_key, std::string_view name) {
    test::write_file(data / "player.json",
                     fmt::format(R"({{"game_key":"{}","display_name":"{}"}})", game_key, name));
  }

  // Sends the JSON arguments to the driver's launch_game command. The answer carries ok and a
  // value or error text.
  test::BridgeDriver::Answer launch(std::string_view args_json) {
    return driver.call("launch_game", args_json);
  }

  // The started client's folder and arguments; fails the test when it does not start in time.
  std::vector<std::string> started() {
    // Polls every 10 ms for up to 20 seconds, because the client is started without the launch
    // waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(record)) {
      ADD_FAILURE() << "the client was not started";
      // An empty result equals the "started with no arguments" case, but ADD_FAILURE has already
      // failed the test.
      return {};
    }
    std::vector<std::string> lines;
    std::string all = test::read_file(record), line;
    // Each newline ends one entry. The script ends every line with a newline, so nothing is left
    // in `line` after the loop.
    for (char c : all) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // The first recorded line is the script's `pwd` output. The client must run in the test's
    // current folder, not in the client folder.
    EXPECT_EQ(lines.at(0), std::filesystem::current_path().string()) << "the client inherits the folder";
    lines.erase(lines.begin());
    return lines;
  }

  // The arguments a client gets with a ticket: the port, host and ticket from the fake service's
  // default reply.
  std::vector<std::string> online_args() const {
    return {"--realtime", "7777", "--host", "play.example", "--ticket-hex", test::TICKET_HEX};
  }
};

// With nothing stored and nothing typed, the client starts with no arguments. The launch value is
// JSON null, and no ticket is requested.
TEST_F(Launch, WithoutIdentityStartsOfflineWithoutAsking) {
  install_client();
  auto a = launch("{}");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "null");
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_TRUE(service.received().empty());
}

TEST_F(Launch, TypedPairGetsATicketAndIsStored) {
  install_client();
  // Both fields are trimmed before use. "  kvt_game_… " becomes KEY, and " Ace Pilot\t" becomes
  // "Ace Pilot", as the request body below shows.
  auto a = launch(fmt::format(R"({{"gameKey":"  {} ","displayName":" Ace Pilot\t"}})", KEY));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(started(), online_args());

  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].api_key, KEY);
  EXPECT_EQ(received[0].body, R"({"display_name":"Ace Pilot"})");
  auto stored = play::load_player_config(data / "player.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->game_key, KEY);
  EXPECT_EQ(stored->display_name, "Ace Pilot");
  // load_player_config recovers the key, yet the file text does not contain it. The key is stored
  // in a form other than plain text.
  EXPECT_EQ(test::read_file(data / "player.json").find(KEY), std::string::npos);
  EXPECT_EQ(driver.call("get_player_status").value, R"({"key_configured":true,"display_name":"Ace Pilot"})");
}

// Every case is refused before any request is sent, any file is written or the client is started.
// This is checked once, after all cases.
TEST_F(Launch, TypedPairThatFailsItsChecksOrIsHalfAsksNothing) {
  install_client();
  struct {
    std::string args;
    std::string error;
  } cases[] = {
      {fmt::format(R"({{"gameKey":"{}"}})", KEY), ENTER_BOTH},
      {fmt::format(R"({{"gameKey":"{}","displayName":"   ","extra":1}})", KEY), ENTER_BOTH},
      {fmt::format(R"({{"gameKey":"{}","displayName":"admin"}})", KEY), "that display name is reserved"},
      {R"({"gameKey":"short","displayName":"Ace"})",
       "game key looks too short — paste the full kvt_game_… key"},
  };
  for (const auto& c : cases) {
    auto a = launch(c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.value, c.error) << c.args;
  }
  EXPECT_TRUE(service.received().empty());
  EXPECT_FALSE(std::filesystem::exists(data / "player.json"));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A blank typed key makes the launch ignore the typed callsign without checking it. The stored
// pair supplies both the key header and the name sent.
TEST_F(Launch, TypedCallsignWithoutKeyUsesTheStoredIdentity) {
  install_client();
  store("kvt_game_stored", "Stored One");
  auto a = launch(R"({"gameKey":"  ","displayName":"!! not checked !!"})");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(started(), online_args());
  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].api_key, "kvt_game_stored");
  EXPECT_EQ(received[0].body, R"({"display_name":"Stored One"})");
}

// A stored key with a blank stored callsign gives no usable identity, so the launch falls back to
// an offline start.
TEST_F(Launch, StoredIdentityWithBlankCallsignStartsOffline) {
  install_client();
  store(KEY, "   ");
  auto a = launch(R"({"gameKey":null,"displayName":null})");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_TRUE(service.received().empty());
}

TEST_F(Launch, RefusedTicketChangesNothing) {
  install_client();
  // Saved through the driver, so the file is in the driver's own stored form and can be compared
  // byte for byte afterwards.
  ASSERT_TRUE(
      driver.call("save_player_config", R"({"gameKey":"kvt_game_before","displayName":"Before"})").ok);
  const std::string before = test::read_file(data / "player.json");
  // The service answers the next ticket request with this status and body.
  service.answer({401, R"({"error":"bad_key"})"});
  auto a = launch(fmt::format(R"({{"gameKey":"{}","displayName":"After"}})", KEY));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "game key rejected — check the key and try again");
  EXPECT_EQ(test::read_file(data / "player.json"), before);
  EXPECT_FALSE(std::filesystem::exists(record));
}

// With no install_client, the ticket is still obtained. The pair is stored even though the launch
// then fails for lack of a client.
TEST_F(Launch, TicketWithoutInstalledClientStillStoresThePair) {
  auto a = launch(fmt::format(R"({{"gameKey":"{}","displayName":"Ace"}})", KEY));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "no client installed — run an update first");
  auto stored = play::load_player_config(data / "player.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->game_key, KEY);
  EXPECT_EQ(stored->display_name, "Ace");
}

TEST_F(Launch, UnusableClientIsNotStarted) {
  install_client();
  // On POSIX a backslash is an ordinary name character, so this is a separate file named
  // "bin\game". Its presence makes the launch report the client files as incomplete.
  test::write_file(client / "bin\\game", "");
  auto damaged = launch("{}");
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.value, "client files are incomplete — press CHECK FOR UPDATES while online");
  // Removed so that the second launch is judged only by its unstartable executable.
  std::filesystem::remove(client / "bin\\game");

  // The text has no "#!" line, so exec fails with ENOEXEC, which is error 8 on Linux.
  install_client("not a program\n");
  auto unstartable = launch("{}");
  EXPECT_FALSE(unstartable.ok);
  EXPECT_EQ(unstartable.value, "launch failed: Exec format error (os error 8)");
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A ticket service answering with a redirect elsewhere in forms that a second reading of the reply
// could take for something else: the game key never reaches the other host.
TEST_F(Launch, TicketRedirectToAnotherHostNeverCarriesTheKey) {
  // `front` plays the ticket service and answers with raw replies. Each reply redirects to the
  // real service, which is a different host (another port on loopback).
  install_client();
  test::ReleaseServer front;
  const std::string other = service.base_url() + "/mint/ticket";
  const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  struct {
    std::string name;
    std::string reply;
  } cases[] = {
      {"another host first, the same host second",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + other + "\r\nLocation: /mint/ticket\r\n" + tail},
      {"two blanks in the status line", "HTTP/1.1  307 X\r\nLocation: " + other + "\r\n" + tail},
      {"protocol-relative location", "HTTP/1.1 307 Temporary Redirect\r\nLocation: //" +
                                         service.base_url().substr(7) + "/mint/ticket\r\n" + tail},
      {"plain redirect", "HTTP/1.1 308 Permanent Redirect\r\nLocation: " + other + "\r\n" + tail},
  };
  // A second driver whose ticket address is `front`; its other settings match the fixture driver.
  test::BridgeDriver hostile{{{"VANTOR_QUELL_DATA_DIR", data.string()},
                              {"XDG_CONFIG_HOME", (tmp / "config").string()},
                              {"HOME", tmp.path().string()},
                              {"VANTOR_QUELL_MINT_URL", front.url("")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front.put_raw("/mint/ticket", c.reply);
    auto a = hostile.call("launch_game", fmt::format(R"({{"gameKey":"{}","displayName":"Ace"}})", KEY));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              fmt::format("ticket request failed: error following redirect for url ({}): redirect to "
                          "another host refused",
                          front.url("/mint/ticket")));
  }
  // Exactly one request per case reached `front`: no reply was retried, and none was followed back
  // to it.
  EXPECT_EQ(front.request_count("/mint/ticket"), std::size(cases));
  EXPECT_TRUE(service.received().empty());
  EXPECT_FALSE(std::filesystem::exists(data / "player.json"));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(Launch, TicketHostWithANulIsRefused) {
  install_client();
  service.answer({200, fmt::format(R"({{"ticket_hex":"{}","host":"play.example\u0000--evil","port":7777,)"
                                   R"("expires_at":"2030-01-01T00:00:00Z"}})",
                                   test::TICKET_HEX)});
  auto a = launch(fmt::format(R"({{"gameKey":"{}","displayName":"Ace"}})", KEY));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "ticket response host holds a NUL character");
  EXPECT_FALSE(std::filesystem::exists(data / "player.json"));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(Launch, KeyFolderThatOthersMayWriteIsRefused) {
  install_client();
  ASSERT_TRUE(
      driver.call("save_player_config", fmt::format(R"({{"gameKey":"{}","displayName":"Ace"}})", KEY)).ok);
  // The folder under the configuration home that holds the protection key, as the expected error
  // below names it.
  const auto folder = tmp / "config" / "vantor-quell";
  // Making the folder writable by everyone is the condition under test; ::chmod returns 0 on
  // success.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

  // A key that others could have replaced protects nothing: the stored one is not used, and no new
  // one is stored under it.
  EXPECT_EQ(driver.call("get_player_status").value, R"({"key_configured":false,"display_name":null})");
  auto saved = driver.call("save_player_config", R"({"gameKey":"kvt_game_another_one","displayName":"Bee"})");
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.value,
            fmt::format("write player config: protection key folder {} is not a folder that only "
                        "this user may write",
                        folder.string()));
  // With the stored identity unusable, an empty launch starts offline and never contacts the
  // service.
  auto a = launch("{}");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_TRUE(service.received().empty());
}

// A link in the client folder is an entry of its own: what it points to is never walked, so a link to
// the root of the disk neither slows the launch nor makes a name far away count against the client.
TEST_F(Launch, LinkToTheRootInTheClientFolderIsNotWalked) {
  install_client();
  // A name with a backslash, like the one that marks client files incomplete. It lies outside the
  // client folder and is reachable only through the link below.
  test::write_file(tmp / "elsewhere" / "odd\\name", "x");
  std::filesystem::create_directory_symlink("/", client / "root");
  const auto began = std::chrono::steady_clock::now();
  auto a = launch("{}");
  // Timed before the result is checked, so that a slow walk is reported even when the launch also
  // fails.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(started(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq
