// The program killed at each rename and at each record write of an installation, then started again
// with the release server out of reach, as a player who lost the connection would start it. Whenever
// a playable client was installed before the kill, the restarted launcher has one and PLAY starts it;
// no staging or backup folder of the killed process is left. The kills are placed by
// build/bin/syscall-trap at exact file operations (see fault_install_test.cpp).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_fixture.hpp"
#include "product/constants.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;

struct RestartKill {
  const char* name;
  const char* rule;
  bool new_client_recorded;     // the kill came after the installation had recorded the new client
  const char* top_folder = "";  // the release's one top folder, which the installation hoists
  bool new_version_recorded = new_client_recorded;  // version.txt names the new version
};

void PrintTo(const RestartKill& c, std::ostream* os) {
  *os << c.name << " (" << c.rule << ")";
}

// The launcher started again with no release server to reach.
std::unique_ptr<BridgeDriver> start_offline(const Launcher& launcher) {
  auto env = launcher.env();
  env[product::ENV_MANIFEST_URL] = "http://127.0.0.1:1/manifest/manifest.json";
  return std::make_unique<BridgeDriver>(env);
}

class KilledThenRestartedOffline : public ::testing::TestWithParam<RestartKill> {};

TEST_P(KilledThenRestartedOffline, ThePlayableClientSurvivesAndNoFolderOfTheDeadProcessRemains) {
  const auto& c = GetParam();
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 256 * 1024, 2, c.top_folder);
  for (const bool installed_before : {true, false}) {
    SCOPED_TRACE(installed_before ? "over an installed client" : "on a fresh machine");
    Launcher launcher;
    if (installed_before) {
      launcher.publish(old_client);
      ASSERT_TRUE(launcher.play().ok);
    }
    launcher.publish(release);

    kill_during(launcher, c.rule, "download_client");
    if (IsSkipped() || HasFatalFailure()) return;

    auto driver = start_offline(launcher);
    const std::string status = driver->call("get_status").value;
    // The repair ran before the first request was taken.
    EXPECT_EQ(installation_folders(launcher.data()), std::vector<std::string>{});
    // Every kill point comes after the download got its final name. That archive goes once version.txt
    // names its version; before, it is the only copy of a release not yet installed, and stays. Over an
    // installed client, a new one without its install record gives way to the old one.
    const bool release_recorded = c.new_client_recorded || (!installed_before && c.new_version_recorded);
    const std::string archive = launcher.partial_path(release.version).stem().string();
    EXPECT_EQ(names_in(launcher.downloads()),
              release_recorded ? std::vector<std::string>{} : std::vector<std::string>{archive});
    const bool playable = installed_before || c.new_client_recorded;
    EXPECT_NE(status.find(fmt::format("\"playable\":{}", playable)), std::string::npos) << status;
    if (!playable) continue;

    const auto& expected = c.new_client_recorded ? release : old_client;
    EXPECT_TRUE(holds_client(launcher.client(), expected));
    EXPECT_NE(status.find(fmt::format("\"installed_client_version\":\"{}\"", expected.version)),
              std::string::npos)
        << status;
    // PLAY offline: the update step lets the installed client through, and the launch starts it.
    const auto update = driver->call("download_client");
    EXPECT_TRUE(update.ok) << update.value;
    const auto launch = driver->call("launch_game");
    EXPECT_TRUE(launch.ok) << launch.value;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledThenRestartedOffline,
    ::testing::Values(
        // The verified download gets its final name.
        RestartKill{"download_finished", "rename:client-*.zip", false},
        // The contents of the release's top folder are being moved up in the staging folder.
        RestartKill{"hoisting", "rename:data", false, "VantorQuell"},
        // The old client is in the backup folder and there is no client folder.
        RestartKill{"backup", "rename:client.backup-*", false},
        // The new client is in place without its records.
        RestartKill{"promotion", "rename:client", false},
        // The version file's temporary file is created, then written, then given its name.
        RestartKill{"version_opened", "open:.version.txt.*", false},
        RestartKill{"version_written", "write:.version.txt.*", false},
        RestartKill{"version_renamed", "rename:version.txt", false, "", true},
        // The same for the install record; once it has its name, the new client is complete.
        RestartKill{"record_opened", "open:.install.json.*", false, "", true},
        RestartKill{"record_written", "write:.install.json.*", false, "", true},
        RestartKill{"record_renamed", "rename:install.json", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Folders of a process that still runs (this test) may be an installation under way: they stay as they
// are, even when the client folder is missing and one of them holds a playable client.
TEST(InstallationRepair, FoldersOfARunningProcessAreLeftAlone) {
  Launcher launcher;
  const auto ours = make_client_archive("1.0.0", 4096, 1);
  const auto theirs = make_client_archive("2.0.0", 4096, 2);
  launcher.publish(theirs);
  ASSERT_TRUE(launcher.play().ok);
  const fs::path running_backup = launcher.data() / fmt::format("client.backup-{}", ::getpid());
  const fs::path running_staging = launcher.data() / fmt::format("client.staging-{}", ::getpid());
  fs::rename(launcher.client(), running_backup);
  fs::create_directories(running_staging / "data");
  write_file(running_staging / "data/part.bin", "half");

  // Without a folder of an ended process, nothing is repaired.
  EXPECT_NE(start_offline(launcher)->call("get_status").value.find("\"playable\":false"), std::string::npos);
  EXPECT_TRUE(holds_client(running_backup, theirs));
  EXPECT_EQ(read_file(running_staging / "data/part.bin"), "half");

  // With one, that one is moved back; the running process's folders are still untouched.
  launcher.publish(ours);
  ASSERT_TRUE(launcher.play().ok);
  const fs::path ended_backup = launcher.data() / fmt::format("client.backup-{}", ended_process());
  fs::rename(launcher.client(), ended_backup);
  const std::string status = start_offline(launcher)->call("get_status").value;
  EXPECT_NE(status.find("\"playable\":true"), std::string::npos) << status;
  EXPECT_TRUE(holds_client(launcher.client(), ours));
  EXPECT_FALSE(fs::exists(ended_backup));
  EXPECT_TRUE(holds_client(running_backup, theirs));
  EXPECT_EQ(read_file(running_staging / "data/part.bin"), "half");
}

}  // namespace
}  // namespace vq::test
