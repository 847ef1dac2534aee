// A PLAY on a full file system. The file system is a small tmpfs that the test mounts over a folder of
// the launcher's data folder (the tests run as root here; where mounting is not permitted they skip and
// say so, or fail where CI is set). Running out of space must cost nothing already there: the installed
// client stays as it was, and once there is room again the next PLAY finishes the work.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fault_fixture.hpp"
#include "support/extraction.hpp"
#include "support/skip.hpp"
#include "support/zip_builder.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;

// A tmpfs of `bytes`, and of `inodes` files and folders when given, mounted over `folder` for the scope.
class SmallDisk {
 public:
  SmallDisk(fs::path folder, std::uint64_t bytes, std::optional<std::uint64_t> inodes = std::nullopt)
      : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options(bytes, inodes).c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Makes the file system larger, keeping what it holds.
  bool grow(std::uint64_t bytes, std::optional<std::uint64_t> inodes = std::nullopt) {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options(bytes, inodes).c_str()) == 0;
  }
  // How many more files and folders it takes.
  std::uint64_t free_inodes() const {
    struct statvfs st {};
    return ::statvfs(folder_.c_str(), &st) == 0 ? st.f_favail : 0;
  }

 private:
  static std::string options(std::uint64_t bytes, std::optional<std::uint64_t> inodes) {
    return fmt::format("size={},mode=0755", bytes) + (inodes ? fmt::format(",nr_inodes={}", *inodes) : "");
  }

  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

constexpr std::uint64_t MiB = 1 << 20;

TEST(FullDisk, DownloadsFolderRunsOutTheClientStaysAndTheNextPlayResumes) {
  Launcher launcher;
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 4 * MiB, 2);
  launcher.publish(old_client);
  ASSERT_TRUE(launcher.play().ok);

  SmallDisk disk(launcher.downloads(), 1 * MiB);
  if (!disk.mounted()) VQ_SKIP_OUTSIDE_CI("cannot mount a tmpfs here (" << disk.error() << ")");
  launcher.publish(release);

  const auto failed = launcher.play();
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "write partial: No space left on device (os error 28)");
  EXPECT_TRUE(holds_client(launcher.client(), old_client));
  // What did fit is kept, and it is the start of the archive.
  const std::string kept = read_file(launcher.partial_path(release.version));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_EQ(kept, release.zip.substr(0, kept.size()));

  ASSERT_TRUE(disk.grow(16 * MiB));
  const auto answer = launcher.play();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(launcher.last_range(), fmt::format("bytes={}-", kept.size()));
  EXPECT_TRUE(holds_client(launcher.client(), release));
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
}

TEST(FullDisk, ExtractionRunsOutTheClientStaysAndTheNextPlayInstalls) {
  Launcher launcher;
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 1 * MiB, 2);
  // Room for the old client and the downloaded archive, not for the unpacked copy as well.
  SmallDisk disk(launcher.data(), 1 * MiB + 512 * 1024);
  if (!disk.mounted()) VQ_SKIP_OUTSIDE_CI("cannot mount a tmpfs here (" << disk.error() << ")");
  launcher.publish(old_client);
  ASSERT_TRUE(launcher.play().ok);
  launcher.publish(release);

  auto driver = launcher.start();
  const auto failed = driver->call("download_client");
  ASSERT_FALSE(failed.ok);
  const fs::path unpacked =
      launcher.data() / fmt::format("client.staging-{}", driver->pid()) / "data/payload.bin";
  EXPECT_EQ(failed.value,
            fmt::format("extract {}: No space left on device (os error 28)", unpacked.string()));
  driver->close_input();
  ASSERT_EQ(driver->wait_exit(), 0);
  EXPECT_TRUE(holds_client(launcher.client(), old_client));
  // A failed installation keeps the verified archive.
  EXPECT_EQ(read_file(launcher.archive_path(release.version)), release.zip);

  ASSERT_TRUE(disk.grow(16 * MiB));
  const auto answer = launcher.play();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(holds_client(launcher.client(), release));
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
}

// The workers write the largest file first, and may fill the disk while a small file that comes
// earlier in the archive is still being written. The failure must still be the one of the archive's
// order: here the small files fit and the large one, last, runs out.
TEST(FullDisk, TheEntryThatRunsOutIsTheOneOfTheArchiveOrder) {
  TempDir tmp;
  SmallDisk disk(tmp / "disk", 2 * MiB);
  if (!disk.mounted()) VQ_SKIP_OUTSIDE_CI("cannot mount a tmpfs here (" << disk.error() << ")");
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 200; ++i)
    entries.push_back(zip_file(fmt::format("small/{:03}", i), std::string(4096, 's')));
  entries.push_back(zip_file("large.bin", std::string(4 * MiB, 'l')));
  write_zip(tmp / "client.zip", entries);
  const fs::path staging = tmp / "disk" / "staging";
  std::optional<std::map<std::string, std::string>> in_order;
  for (const ExtractMode& mode : EXTRACT_MODES) {
    SCOPED_TRACE(mode.name);
    fs::remove_all(staging);
    fs::create_directories(staging);
    EXPECT_EQ(extract_with(mode, tmp / "client.zip", staging).error(),
              fmt::format("extract {}/large.bin: No space left on device (os error 28)", staging.string()));
    // The small files, their folder and what fit of the large one, as one entry after the other left
    // them (the first mode); compared as a whole, so that a failure does not print the contents.
    const auto left = tree(staging);
    if (!in_order) in_order = left;
    EXPECT_EQ(left.size(), 202u);
    EXPECT_TRUE(left == *in_order);
  }
}

// Folders take no room on a size-limited disk, but they do take inodes. The workers' pass in archive
// order makes every folder before any file is written, so with few inodes left their way runs out on
// another entry than the archive's order does, and leaves other folders behind: the text and what
// stays must still be those of unpacking one entry after the other, and once there is room the next
// installation into a fresh staging folder works.
TEST(FullDisk, FoldersThatUseUpTheInodesFailAsInArchiveOrder) {
  TempDir tmp;
  std::vector<ZipEntry> entries{zip_file("f0", "0")};
  for (int k = 1; k <= 10; ++k) entries.push_back(zip_folder(fmt::format("d{}/", k)));
  entries.push_back(zip_file("g", "g"));
  write_zip(tmp / "client.zip", entries);
  const fs::path staging = tmp / "disk" / "staging";
  for (const std::uint64_t free : {3, 5}) {
    for (const ExtractMode& mode : EXTRACT_MODES) {
      SCOPED_TRACE(fmt::format("{} inodes free, {}", free, mode.name));
      // The file system's root and the staging folder take one inode each.
      SmallDisk disk(tmp / "disk", 1 * MiB, free + 2);
      if (!disk.mounted()) VQ_SKIP_OUTSIDE_CI("cannot mount a tmpfs here (" << disk.error() << ")");
      fs::create_directories(staging);
      ASSERT_EQ(disk.free_inodes(), free);

      // One entry after the other: f0 and the folders before d{free} take the inodes that are left.
      EXPECT_EQ(extract_with(mode, tmp / "client.zip", staging).error(),
                fmt::format("mkdir {}/d{}: No space left on device (os error 28)", staging.string(), free));
      std::map<std::string, std::string> left{{"f0", "0"}};
      for (std::uint64_t k = 1; k < free; ++k) left[fmt::format("d{}/", k)] = "";
      EXPECT_EQ(tree(staging), left);

      ASSERT_TRUE(disk.grow(1 * MiB, 64));
      fs::remove_all(staging);
      fs::create_directories(staging);
      const Status again = extract_with(mode, tmp / "client.zip", staging);
      EXPECT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(tree(staging).size(), 12u);
    }
  }
}

}  // namespace
}  // namespace vq::test
