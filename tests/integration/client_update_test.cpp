// The client update and launcher self-update commands as the page sees them: bridge-driver on a fresh
// data folder against a local release server.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/download.hpp"
#include "product/constants.hpp"
#include "support/bridge.hpp"
#include "support/release.hpp"
#include "support/support.hpp"
#include "support/zip_builder.hpp"

namespace vq {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeDriver;

// Server paths of the client archive and the launcher installer; request_count, last_range and
// set_fault are keyed by them.
const std::string PAYLOAD = "/files/client.zip";
const std::string INSTALLER = "/files/setup.exe";

std::string filler(std::size_t size) {
  std::string bytes(size, '\0');
  // Xorshift steps from a fixed seed, keeping the low byte of each state. Every run builds the
  // same archive, and its bytes do not repeat in any simple way, so a large data size gives a
  // large download.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// A client archive: the program bin/game (unless left out) and a data file of `data_size` bytes.
std::string client_zip(std::size_t data_size = 100000, bool with_program = true) {
  std::vector<test::ZipEntry> entries = {test::zip_file("data/pack.bin", filler(data_size))};
  // Leaving bin/game out while the manifest still declares it as the executable is how an
  // installation is made to fail after a good download.
  if (with_program) entries.push_back(test::zip_file("bin/game", "#!/bin/sh\nexit 0\n"));
  return test::build_zip(entries);
}

std::string progress(std::uint64_t done, std::uint64_t total) {
  // The exact payload text the program emits for done of total, built with the program's own
  // helpers, so whole events can be compared as strings.
  return download::progress_json({download::progress_percent(done, total), done, total});
}

class ClientUpdate : public ::testing::Test {
 protected:
  BridgeDriver::Env env(std::string manifest_url = "") const {
    // An empty manifest_url means the local release server's manifest. No mint URL is set here.
    return {{"VANTOR_QUELL_DATA_DIR", data().string()},
            {"VANTOR_QUELL_MANIFEST_URL", manifest_url.empty() ? server_.manifest_url() : manifest_url},
            {"HOME", home_.path().string()}};
  }
  fs::path data() const { return home_ / "data"; }
  fs::path downloads() const { return data() / "downloads"; }
  std::vector<std::string> downloads_listing() const {
    std::vector<std::string> names;
    // An absent downloads folder lists as empty, so the checks for nothing left behind hold
    // whether or not the program created it.
    if (fs::exists(downloads())) {
      for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Publishes a manifest whose client is `zip` at version `version`.
  void publish_client(const std::string& version, const std::string& zip) {
    // The archive goes up before the manifest that points at it. It is published under this
    // build's platform key, with bin/game named as the executable.
    server_.put(PAYLOAD, zip);
    manifest::Manifest m = test::make_manifest(version);
    m.client.platforms[std::string(product::PLATFORM_KEY)] =
        test::client_payload_of(server_.url(PAYLOAD), zip, "bin/game");
    server_.publish(m);
  }

  // Every event of the driver, as "name payload".
  static std::vector<std::string> events_of(const BridgeDriver& d) {
    std::vector<std::string> out;
    // Name and payload joined by a space, so whole event sequences compare as vectors of strings.
    for (const auto& e : d.events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  test::TempDir home_;
  test::ReleaseServer server_;
};

TEST_F(ClientUpdate, FreshInstallThenUpToDate) {
  const std::string zip = client_zip(300000);
  publish_client("2.0.1", zip);
  BridgeDriver d(env());

  // A first download on a fresh folder answers null and emits only download-progress events.
  const auto answer = d.call("download_client");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "null");
  const auto events = d.events();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last_done = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "download-progress");
    // Chunk events count up; the last one and the one after verifying are both at 100.
    const auto done = std::stoull(e.payload.substr(e.payload.find("\"bytes_done\":") + 13));
    EXPECT_GE(done, last_done) << e.payload;
    last_done = done;
  }
  EXPECT_EQ(events.back().payload, progress(zip.size(), zip.size()));
  const auto status = d.call("get_status").value;
  EXPECT_NE(status.find(R"("installed_client_version":"2.0.1")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("playable":true)"), std::string::npos) << status;
  // The archive is deleted once it is installed, and it was fetched exactly once.
  EXPECT_TRUE(downloads_listing().empty()) << ::testing::PrintToString(downloads_listing());
  EXPECT_EQ(server_.request_count(PAYLOAD), 1u);

  // Current and sound: one event with the archive's size, nothing fetched.
  const std::size_t before = d.events().size();
  ASSERT_TRUE(d.call("download_client").ok);
  const auto after = events_of(d);
  // A second call on a current, sound install adds exactly one event and sends no request for the
  // archive.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "download-progress " + progress(zip.size(), zip.size()));
  EXPECT_EQ(server_.request_count(PAYLOAD), 1u);
  const auto status2 = d.call("get_status").value;
  EXPECT_NE(status2.find(R"("manifest_version":"2.0.1")"), std::string::npos) << status2;

  // The same version is fetched and installed again when the installed tree cannot be trusted.
  const std::function<void()> damages[] = {
      [&] { fs::remove(data() / "client" / "version.txt"); },
      [&] { test::write_file(data() / "client" / "data" / "odd\\name", "x"); },
  };
  // Counts archive requests so far: one from the first install. Each damage, a removed version.txt
  // or a stray file whose name holds a backslash, forces one more fetch and a reinstall. The
  // reinstall also removes the stray file.
  std::size_t fetched = 1;
  for (const auto& damage : damages) {
    damage();
    ASSERT_TRUE(d.call("download_client").ok);
    EXPECT_EQ(server_.request_count(PAYLOAD), ++fetched);
    EXPECT_EQ(test::read_file(data() / "client" / "version.txt"), "2.0.1\n");
    EXPECT_FALSE(fs::exists(data() / "client" / "data" / "odd\\name"));
  }
}

TEST_F(ClientUpdate, WithoutAManifest) {
  // Nothing listens on port 1.
  const std::string unreachable = "http://127.0.0.1:1/manifest/manifest.json";
  {
    // With nothing installed and port 1 unreachable, the call fails with a text naming that
    // address, and it sends no event.
    SCOPED_TRACE("no client installed: the manifest failure, no event");
    BridgeDriver d(env(unreachable));
    const auto answer = d.call("download_client");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.find("127.0.0.1:1"), std::string::npos) << answer.value;
    EXPECT_TRUE(d.events().empty());
  }
  // The install in between goes through the reachable local server, so the third driver finds a
  // client already installed.
  publish_client("2.0.1", client_zip());
  {
    BridgeDriver d(env());
    ASSERT_TRUE(d.call("download_client").ok);
  }
  {
    SCOPED_TRACE("client installed: playable offline, one event at 100 with no bytes");
    BridgeDriver d(env(unreachable));
    const auto status = d.call("get_status").value;
    const auto answer = d.call("download_client");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "null");
    // Offline with a client installed, the call succeeds and sends a single event: 100 percent
    // with zero bytes done and zero in total. get_status stays exactly as it was before the call.
    EXPECT_EQ(events_of(d),
              std::vector<std::string>{"download-progress " + download::progress_json({100, 0, 0})});
    EXPECT_EQ(d.call("get_status").value, status);
  }
}

TEST_F(ClientUpdate, FailedInstallationKeepsTheArchiveUntilTheNextCall) {
  // This archive downloads fine but fails installation, because bin/game is missing.
  const std::string broken = client_zip(1000, false);
  publish_client("3.0.0", broken);
  BridgeDriver d(env());
  const auto failed = d.call("download_client");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "zip missing declared executable 'bin/game'");
  const std::string archive = "client-windows-x86_64-3.0.0.zip";
  // The failed archive stays under downloads as client-<platform>-<version>.zip, with exactly the
  // bytes served.
  EXPECT_EQ(downloads_listing(), std::vector<std::string>{archive});
  EXPECT_EQ(test::read_file(downloads() / archive), broken);

  // The same version, mended on the server: downloaded from the start and installed.
  publish_client("3.0.0", client_zip(2000));
  // check_for_updates comes first so the program reads the new manifest. The archive kept from the
  // failed run is not resumed: the second request carries no Range header, even though the version
  // is the same.
  ASSERT_TRUE(d.call("check_for_updates").ok);
  const auto answer = d.call("download_client");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(server_.request_count(PAYLOAD), 2u);
  EXPECT_EQ(server_.last_range(PAYLOAD), std::nullopt);
  EXPECT_TRUE(downloads_listing().empty()) << ::testing::PrintToString(downloads_listing());
  EXPECT_NE(d.call("get_status").value.find(R"("playable":true)"), std::string::npos);
}

TEST_F(ClientUpdate, KilledDownloadResumesInTheNextRun) {
  const std::string zip = client_zip(4 << 20);
  publish_client("2.0.1", zip);
  // The first request gets 3 MiB, then the server goes silent.
  test::Fault stall_midway;
  stall_midway.stall = true;
  stall_midway.drop_after = 3u << 20;
  stall_midway.times = 1;
  server_.set_fault(PAYLOAD, stall_midway);
  const fs::path partial = downloads() / "client-windows-x86_64-2.0.1.zip.partial";
  {
    BridgeDriver d(env());
    d.send("download_client");
    // Waits until at least 2 MiB are on disk before killing the driver. With the stall at 3 MiB,
    // the kept file ends up between 2 MiB and the full size.
    ASSERT_TRUE(
        test::eventually([&] { return fs::exists(partial) && fs::file_size(partial) >= (2u << 20); }));
    d.kill();
  }
  const auto kept = fs::file_size(partial);
  ASSERT_LT(kept, zip.size());

  BridgeDriver d(env());
  const auto answer = d.call("download_client");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(server_.request_count(PAYLOAD), 2u);
  // The next run resumes from the kept length. For example, if 3145728 bytes were kept, the header
  // is "bytes=3145728-". This second request is the only other one for the archive.
  EXPECT_EQ(server_.last_range(PAYLOAD), "bytes=" + std::to_string(kept) + "-");
  const auto events = d.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, progress(zip.size(), zip.size()));
  EXPECT_NE(d.call("get_status").value.find(R"("playable":true)"), std::string::npos);
  EXPECT_TRUE(downloads_listing().empty());
}

// These manifests keep the client at 1.4.0 and vary only the launcher. When for_us is false, the
// installer is published only under linux-x86_64.
class LauncherUpdate : public ClientUpdate {
 protected:
  // Publishes a manifest whose launcher is `installer` at `version` (no payload for our platform
  // when `for_us` is false).
  void publish_launcher(const std::string& version, const std::string& installer, bool for_us = true) {
    server_.put(INSTALLER, installer);
    manifest::Manifest m = test::make_manifest("1.4.0", version);
    m.launcher.platforms[for_us ? std::string(product::PLATFORM_KEY) : "linux-x86_64"] =
        test::platform_payload_of(server_.url(INSTALLER), installer);
    server_.publish(m);
  }
};

TEST_F(LauncherUpdate, StartsTheInstallerSilentlyAndExits) {
  const fs::path record = home_ / "installer-args.txt";
  // Writes its arguments, one per line, after their count; renamed into place so it is read whole.
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() +
                                ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n";
  publish_launcher("0.2.0", installer);
  BridgeDriver d(env());
  d.send("apply_launcher_update");
  // The driver ends by itself with code 0, and it asks its host to exit with code 0 as well.
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.exit_request(), 0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  // "1\n/S\n" means one argument, /S.
  EXPECT_EQ(test::read_file(record), "1\n/S\n");
  const auto events = d.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "launcher-update-progress");
  EXPECT_EQ(events.back().payload, progress(installer.size(), installer.size()));
  // The installer is kept under downloads as launcher-<platform>-<version>-setup.exe.
  EXPECT_EQ(downloads_listing(), std::vector<std::string>{"launcher-windows-x86_64-0.2.0-setup.exe"});
}

TEST_F(LauncherUpdate, EndsByItselfWhenTheExitRequestCannotBePosted) {
  const fs::path record = home_ / "installer-ran";
  publish_launcher("0.2.0", "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n");
  const fs::path out = home_ / "out.txt";
  // Runs the separate self-update-unposted-exit binary through the shell, with its output
  // redirected to out.txt.
  const std::string command = "VANTOR_QUELL_DATA_DIR='" + data().string() + "' VANTOR_QUELL_MANIFEST_URL='" +
                              server_.manifest_url() +
                              "' '" VQ_BINARY_DIR "/bin/self-update-unposted-exit' > '" + out.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The installer may start after the binary has exited, so its record is awaited with eventually
  // rather than checked at once.
  EXPECT_EQ(test::read_file(out), "cleanup\n");  // no reply: the command never returned
  EXPECT_TRUE(test::eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
}

TEST_F(LauncherUpdate, RefusalsBeforeAnyDownload) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  const std::string no_payload = "manifest has no launcher payload for platform 'windows-x86_64'";
  struct Case {
    std::string version;
    bool for_us;
    std::string error;
    std::vector<std::string> events;
  } cases[] = {
      {"0.1.9",
       true,
       "launcher is already up to date",
       {"launcher-update-progress " + progress(installer.size(), installer.size())}},
      {"0.1.8",
       true,
       "launcher is already up to date",
       {"launcher-update-progress " + progress(installer.size(), installer.size())}},
      {"0.2.0", false, no_payload, {}},
      {"0.1.9", false, no_payload, {}},  // the payload is looked up before the version is compared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.for_us ? " for us" : " for others"));
    publish_launcher(c.version, installer, c.for_us);
    // Each case gets a new driver against the latest published manifest.
    BridgeDriver d(env());
    const auto answer = d.call("apply_launcher_update");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    EXPECT_EQ(events_of(d), c.events);
    EXPECT_TRUE(downloads_listing().empty());
    d.close_input();
    EXPECT_EQ(d.wait_exit(), 0);
  }
  // No case ever requests the installer.
  EXPECT_EQ(server_.request_count(INSTALLER), 0u);
}

TEST_F(LauncherUpdate, AFileThatIsNoProgramLeavesTheLauncherRunning) {
  // The version "v0.2.0" is treated as newer than 0.1.9 and is downloaded. The file is no runnable
  // program, so starting it fails with the system's exec format error.
  publish_launcher("v0.2.0", "MZ\x90 not a program here");
  BridgeDriver d(env());
  const auto answer = d.call("apply_launcher_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "failed to start installer: Exec format error (os error 8)");
  // The version stands in the name as the manifest writes it.
  EXPECT_EQ(downloads_listing(), std::vector<std::string>{"launcher-windows-x86_64-v0.2.0-setup.exe"});
  EXPECT_TRUE(d.call("get_status").ok);
  // No exit was requested, and the launcher still answers get_status.
  EXPECT_EQ(d.exit_request(), std::nullopt);
  d.close_input();
  EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
}  // namespace vq
