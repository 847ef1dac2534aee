// The bridge driver killed with SIGKILL in the middle of a client download, twenty times, and started
// anew each time, as after a crash or a forced end of the program: the partial file is the only thing
// that carries progress, every restart resumes it with a Range request, and the last PLAY installs a
// client whose bytes are exactly the release's.
//
// Where each kill lands is chosen exactly, not by timing: the release server sends the body up to the
// kill offset and then holds the connection open without closing it (a stalled server), and the test
// kills the driver once its progress events show every byte up to that offset received. The offsets
// come from a fixed seed, so a failure repeats exactly.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "fault_fixture.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;

std::uint64_t length_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(DownloadCrash, TwentyKillsMidBodyThenThePlayInstallsTheReleasedClient) {
  constexpr std::uint64_t SEED = 20261214;
  constexpr int KILLS = 20;
  Launcher launcher;
  const auto release = make_client_archive("2.0.0", 3 << 20, 11);
  launcher.publish(release);
  const std::uint64_t size = release.zip.size();
  const fs::path partial = launcher.partial_path(release.version);

  std::mt19937_64 random(SEED);
  std::uniform_int_distribution<std::uint64_t> pick(1, size - 1);
  std::vector<std::uint64_t> offsets(KILLS);
  for (auto& offset : offsets) offset = pick(random);
  std::sort(offsets.begin(), offsets.end());

  int resumed = 0;
  for (int i = 0; i < KILLS; ++i) {
    const std::uint64_t on_disk = length_or_zero(partial);
    // The program may not have written everything it received before it died, so the partial file
    // can be shorter than the last kill offset; the next kill then lands just past its end.
    const std::uint64_t kill_at = std::max(offsets[i], on_disk + 1);
    SCOPED_TRACE(fmt::format("seed {}, kill {} at byte {} of {}, {} bytes on disk before", SEED, i + 1, kill_at, size,
                             on_disk));
    Fault stall;
    stall.stall = true;
    stall.drop_after = kill_at - on_disk;
    stall.times = 1;
    launcher.server.set_fault(Launcher::PAYLOAD, stall);

    auto driver = launcher.start();
    driver->send("download_client");
    const Progress first = parse_progress(driver->next_event().payload);
    Progress last = first;
    while (last.bytes_done < kill_at) last = parse_progress(driver->next_event().payload);
    driver->kill();
    ASSERT_EQ(driver->wait_exit(), 128 + SIGKILL);
    EXPECT_EQ(last.bytes_done, kill_at);
    EXPECT_EQ(last.bytes_total, size);

    if (on_disk > 0) {
      // A resumption: an open-ended range from the partial file's length, and progress counted from it.
      EXPECT_EQ(launcher.last_range(), fmt::format("bytes={}-", on_disk));
      EXPECT_GT(first.bytes_done, on_disk);
      ++resumed;
    } else {
      EXPECT_EQ(launcher.last_range(), "");
    }
    EXPECT_LE(length_or_zero(partial), kill_at);
    EXPECT_FALSE(fs::exists(launcher.client() / "install.json"));
  }
  EXPECT_GT(resumed, 0) << "no kill left a partial file behind to resume";

  launcher.server.clear_faults();
  const std::uint64_t on_disk = length_or_zero(partial);
  auto driver = launcher.start();
  const auto answer = driver->call("download_client");
  ASSERT_TRUE(answer.ok) << answer.value;
  const auto events = driver->events();
  ASSERT_FALSE(events.empty());
  const Progress done = parse_progress(events.back().payload);
  EXPECT_EQ(done.percent, 100u);
  EXPECT_EQ(done.bytes_done, size);
  EXPECT_EQ(done.bytes_total, size);
  if (on_disk > 0) {
    EXPECT_EQ(launcher.last_range(), fmt::format("bytes={}-", on_disk));
  }
  EXPECT_EQ(launcher.server.request_count(Launcher::PAYLOAD), static_cast<std::size_t>(KILLS + 1));

  EXPECT_TRUE(holds_client(launcher.client(), release));
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
  const std::string status = driver->call("get_status").value;
  EXPECT_NE(status.find("\"playable\":true"), std::string::npos) << status;
}

}  // namespace
}  // namespace vq::test
