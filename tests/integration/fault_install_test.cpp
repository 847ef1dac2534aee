// The program killed inside an installation, then started again: the next PLAY repairs the client.
//
// The kill must land between two given file operations, which no timing can promise: the gap between
// moving the old client away and promoting the new one is a few microseconds. So the bridge driver runs
// under build/bin/syscall-trap, which traces its system calls and sends SIGKILL at the exit of the one
// named (for example the rename whose target is "client.backup-<pid>") while the thread that made it is
// still held; that thread never reaches its next operation. The product has no hook for this.

#include <gtest/gtest.h>

#include <string>

#include "fault_fixture.hpp"

namespace vq::test {
namespace {

struct InstallKill {
  const char* name;
  const char* rule;
};

void PrintTo(const InstallKill& c, std::ostream* os) { *os << c.name << " (" << c.rule << ")"; }

class KilledInstall : public ::testing::TestWithParam<InstallKill> {};

TEST_P(KilledInstall, TheNextPlayRepairsTheClient) {
  Launcher launcher;
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 256 * 1024, 2);
  launcher.publish(old_client);
  ASSERT_TRUE(launcher.play().ok);
  launcher.publish(release);

  kill_during(launcher, GetParam().rule, "download_client");
  if (IsSkipped() || HasFatalFailure()) return;

  auto driver = launcher.start();
  const auto answer = driver->call("download_client");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(holds_client(launcher.client(), release));
  const std::string status = driver->call("get_status").value;
  EXPECT_NE(status.find("\"playable\":true"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledInstall,
    ::testing::Values(
        // While the archive is unpacked into the staging folder.
        InstallKill{"extracting", "write:payload.bin"},
        // The old client has been moved to the backup folder; the new one is not yet promoted, so
        // there is no client folder at all.
        InstallKill{"between_backup_and_promotion", "rename:client.backup-*"},
        // The new client is in place; neither record is written yet.
        InstallKill{"after_promotion", "rename:client"},
        // The version file's temporary file has just been created, and is empty.
        InstallKill{"writing_version", "open:.version.txt.*"},
        // The version file is in place; the install record's temporary file has just been created.
        InstallKill{"writing_install_record", "open:.install.json.*"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vq::test
