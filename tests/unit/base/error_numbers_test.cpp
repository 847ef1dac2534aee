// Every failure the system caused keeps its error number beside its text, whatever context the callers
// put before it: one representative failure of each room that reports system errors, as one table.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "download/download.hpp"
#include "install/extract.hpp"
#include "manifest/fetch.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"
#include "platform/protect/protect.hpp"
#include "play/identity.hpp"
#include "play/launch.hpp"
#include "play/ticket.hpp"
#include "product/constants.hpp"
#include "product/data_dir.hpp"
#include "state/app_state.hpp"
#include "support/fake_app.hpp"
#include "support/servers.hpp"
#include "support/support.hpp"
#include "support/zip_builder.hpp"
#include "update/client.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

constexpr const char* GAME_KEY = "kvt_game_0123456789";

// A result as a Status: its failure, or success.
template <class T>
Status status_of(const Result<T>& result) {
  // failure() carries the error number as well as the text, which the last check of each row
  // reads.
  if (result) return {};
  return result.failure();
}

// A failure of the room, with what the test expects of it. A row runs in a folder of its own, `home`;
// its configuration and data folders stand in it.
struct Row {
  const char* room;
  const char* what;
  std::function<Status(const fs::path& home)> failure;
  // This is a fmt format string with named arguments; both are filled in just before the
  // comparison.
  std::string text;  // "{home}" stands for the row's folder, "{port}" for a port where nothing listens
  // The errno constant that error_number() must return.
  int number;
};

// A client folder in `data` whose declared program is no program at all.
void install_data_as_client(const fs::path& data) {
  // The bytes are no executable format, so starting the declared program fails with ENOEXEC.
  test::write_file(data / "client" / "bin" / "game", "\x01\x02\x03\x04 not a program");
  test::write_file(
      data / "client" / "install.json",
      R"({"version":"1.0.0","executable":"bin/game","platform":"windows-x86_64","runtime_dir":null})");
  test::write_file(data / "client" / "version.txt", "1.0.0\n");
}

// Runs `step` with the data folder `home`/data and a configuration folder that cannot exist: a file
// stands where it would be.
Status with_folders(const fs::path& home, const std::function<Status()>& step) {
  // A regular file stands where the configuration folder would be, so any path below it fails with
  // ENOTDIR.
  test::write_file(home / "not-a-folder", "");
  const test::ScopedEnv data("VANTOR_QUELL_DATA_DIR", (home / "data").string());
  const test::ScopedEnv config("XDG_CONFIG_HOME", (home / "not-a-folder").string());
  // Both variables are restored when step() returns, before the next row runs.
  return step();
}

std::string closed_address(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(ErrorNumbers, EveryRoomKeepsTheSystemsNumberBehindItsContext) {
  // The port was bound and released, so nothing listens there and connections to it are refused.
  // Every network row uses this port, and "{port}" in their texts stands for it.
  const int port = test::free_port();
  // The key's path lies below XDG_CONFIG_HOME, which with_folders points at a file. Both rows that
  // protect a key expect this text.
  const std::string refused_key_path =
      "{home}/not-a-folder/vantor-quell/protect.key: Not a directory (os error 20)";
  const Row rows[] = {
      {"base", "a file that is not there",
       [](const fs::path& home) { return status_of(read_whole_file(home / "missing")); },
       "No such file or directory (os error 2)", ENOENT},
      {"platform/process", "a program file that holds no program",
       [](const fs::path& home) {
         test::write_file(home / "data.bin", "\x01\x02\x03\x04 not a program");
         return process::start(home / "data.bin", {});
       },
       "Exec format error (os error 8)", ENOEXEC},
      {"platform/protect", "a configuration folder where a file stands",
       [](const fs::path& home) {
         return with_folders(home, [] { return status_of(protect::protect("x")); });
       },
       "read protection key " + refused_key_path, ENOTDIR},
      {"platform/http", "a port where nothing listens",
       [&](const fs::path&) {
         auto client = http::Client::build({});
         // A client that could not be built fails the row with its own error instead of sending.
         if (!client) return status_of(client);
         return client->send(
             {"GET", closed_address(port) + "/", {}, {}},
             [](const http::Head&) { return http::Next::Continue; },
             [](std::string_view) { return http::Next::Continue; });
       },
       "error sending request for url (http://127.0.0.1:{port}/): connection refused", ECONNREFUSED},
      {"manifest", "a release server that is not there",
       [&](const fs::path&) {
         const test::ScopedEnv url("VANTOR_QUELL_MANIFEST_URL", closed_address(port) + "/manifest.json");
         // The variable overrides the address passed in: the expected text names the loopback
         // address, not unused.invalid.
         return status_of(manifest::fetch_manifest("https://unused.invalid/manifest.json"));
       },
       "manifest fetch failed: error sending request for url (http://127.0.0.1:{port}/manifest.json): "
       "connection refused",
       ECONNREFUSED},
      {"play", "an identity whose key cannot be protected",
       [](const fs::path& home) {
         return with_folders(home, [] { return status_of(play::write_player_config(GAME_KEY, "Pilot")); });
       },
       "write player config: read protection key " + refused_key_path, ENOTDIR},
      {"play", "a ticket service that is not there",
       [&](const fs::path&) {
         const test::ScopedEnv url("VANTOR_QUELL_MINT_URL", closed_address(port));
         return status_of(play::request_ticket(GAME_KEY, "Pilot"));
       },
       "ticket request failed: error sending request for url (http://127.0.0.1:{port}/mint/ticket): "
       "connection "
       "refused",
       ECONNREFUSED},
      {"play", "an installed client that is no program",
       [](const fs::path& home) {
         install_data_as_client(home / "data");
         // The nullopt arguments leave launch_game to read what was installed in the data folder.
         return with_folders(home, [] { return play::launch_game(std::nullopt, std::nullopt); });
       },
       "launch failed: Exec format error (os error 8)", ENOEXEC},
      {"product", "a data folder where a file stands",
       [](const fs::path& home) {
         test::write_file(home / "data", "");
         // Making the data folder where a file already stands fails with EEXIST.
         const test::ScopedEnv data("VANTOR_QUELL_DATA_DIR", (home / "data").string());
         return status_of(product::data_dir());
       },
       "create app data dir: File exists (os error 17)", EEXIST},
      {"download", "a downloads folder where a file stands",
       [](const fs::path& home) {
         test::write_file(home / "downloads", "");
         return status_of(download::downloads_dir(*Folder::open(home)));
       },
       "create downloads dir: File exists (os error 17)", EEXIST},
      {"install", "an archive that is not there",
       [](const fs::path& home) { return install::extract_archive(home / "absent.zip", home); },
       "open zip: No such file or directory (os error 2)", ENOENT},
      {"install", "an entry whose file stands where the archive made a folder",
       [](const fs::path& home) {
         // "x/" makes a folder, so writing the file entry "x" at the same path fails with EISDIR.
         test::write_zip(home / "a.zip", {test::zip_folder("x/"), test::zip_file("x", "d")});
         fs::create_directories(home / "staging");
         return install::extract_archive(home / "a.zip", home / "staging");
       },
       "create {home}/staging/x: Is a directory (os error 21)", EISDIR},
      {"update", "a client update whose data folder cannot be made",
       [](const fs::path& home) {
         test::write_file(home / "data", "");
         const test::ScopedEnv data("VANTOR_QUELL_DATA_DIR", (home / "data").string());
         auto state = state::make_app_state();
         manifest::Manifest manifest;
         manifest.client.version = "2.0.1";
         // A payload is given for this platform, so the update gets as far as making the data
         // folder. That fails before any request goes to port 1.
         manifest.client.platforms[std::string(product::PLATFORM_KEY)] =
             manifest::ClientPayload{"http://127.0.0.1:1/c.zip", std::string(64, '0'), 1, "bin/game"};
         *state->manifest.lock() = manifest;
         test::FakeApp app;
         return update::download_client(*state, app);
       },
       "create app data dir: File exists (os error 17)", EEXIST},
  };
  // Each row runs in a fresh folder. SCOPED_TRACE names the row in any failure message, and the
  // ASSERT ends the whole test at the first row that did not fail.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.room) + ": " + row.what);
    const test::TempDir home;
    const Status failed = row.failure(home.path());
    ASSERT_FALSE(failed.ok());
    // fmt::runtime is needed because the format text is known only when the test runs.
    EXPECT_EQ(failed.error(), fmt::format(fmt::runtime(row.text), fmt::arg("home", home.path().string()),
                                          fmt::arg("port", port)));
    EXPECT_EQ(failed.error_number(), row.number);
  }
}

}  // namespace
}  // namespace vq
