// The download's pieces that need no server: the progress record, the digest that follows the writes, the
// retry words and pauses, and the downloads folder.

#include "download/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "download/file_digest.hpp"
#include "install/record.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"
#include "support/fake_app.hpp"
#include "support/support.hpp"

namespace vq {
namespace {
namespace fs = std::filesystem;

TEST(Progress, JsonIsCompactInFieldOrder) {
  EXPECT_EQ(download::progress_json({100, 0, 0}), R"({"percent":100,"bytes_done":0,"bytes_total":0})");
  EXPECT_EQ(download::progress_json({7, 18446744073709551615ull, 1}),
            R"({"percent":7,"bytes_done":18446744073709551615,"bytes_total":1})");
}

TEST(Progress, PercentIsRoundedDownAndCapped) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t done, total;
    unsigned percent;
  } cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {1, 3, 33},
      {2, 3, 66},
      {3, 3, 100},
      {1100, 1000, 100},  // more than announced never shows above 100
      {999, 1000, 99},
      {MAX / 100, MAX / 100, 100},  // the product just fits
      {MAX / 100 + 1, MAX, 0},      // it does not
  };
  for (const auto& c : cases)
    EXPECT_EQ(download::progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(Hashing, DigestOfTheWholeFileAtAnySize) {
  test::TempDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, download::HASH_BLOCK_SIZE - 1, download::HASH_BLOCK_SIZE,
        download::HASH_BLOCK_SIZE + 1, 3 * download::HASH_BLOCK_SIZE + 17}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const fs::path path = dir / ("f" + std::to_string(size));
    test::write_file(path, bytes);
    auto digest = download::sha256_file(path);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, crypto::to_hex(crypto::sha256(bytes))) << size;
  }
  EXPECT_EQ(*download::sha256_file(dir / "f0"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hashing, FailuresQuoteTheSystem) {
  test::TempDir dir;
  EXPECT_EQ(download::sha256_file(dir / "missing").error(),
            "open for hash: No such file or directory (os error 2)");
  EXPECT_EQ(download::sha256_file(dir.path()).error(), "read for hash: Is a directory (os error 21)");
}

// A digest follows a file being written on a thread of its own. Where that thread cannot start, the
// reader runs on the writing thread itself, and the file is read by finish() instead of waiting there
// for writes that would never come; where it is the only thread that can start, blocking work still
// runs beside it. Each case runs in a fresh process whose address space is limited, ended by an alarm
// rather than left to hang.
TEST(Hashing, FollowsTheWritesWhateverThreadsCanStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  test::TempDir tmp;
  const fs::path path = tmp / "payload.bin";
  const std::string first(100000, 'a'), second(50000, 'b');
  const std::string expected = test::sha256_hex(first + second);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const double stacks : {0.0, 1.5}) {
    SCOPED_TRACE(fmt::format("room for {} more threads", stacks));
    EXPECT_EXIT(
        {
          ::alarm(20);
          test::leave_room_for(stacks);
          test::write_file(path, first);
          download::FileDigest digest(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), first.size());
          // Blocking work while the digest waits for more: on the pool, or here when it has no thread.
          const auto written = runtime::blocking<bool>([&] {
            std::ofstream(path, std::ios::binary | std::ios::app) << second;
            return true;
          });
          if (!written) std::_Exit(2);
          digest.grow(second.size());
          const auto got = digest.finish();
          std::_Exit(got && *got == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(Retry, TransientWordsInAnyCase) {
  struct Case {
    std::string text;
    bool transient;
  } cases[] = {
      {"download failed: error sending request for url (http://h/): connection refused", true},
      {"download stream: error reading response body for url (http://h/): connection reset", true},
      {"download failed: error sending request for url (http://h/): operation timeout", true},
      {"download failed: HTTP 408 Request Timeout", true},
      {"write partial: Resource TEMPORARILY unavailable (os error 11)", true},
      {"Stream Error in the HTTP/2 framing layer", true},
      {"write partial: Broken pipe (os error 32)", true},
      {"RESET", true},
      {"download failed: HTTP 404 Not Found", false},
      {"payload integrity check failed (got a, expected b)", false},
      {"write partial: No space left on device (os error 28)", false},
      {"time out", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(download::is_transient_error(c.text), c.transient) << c.text;
}

TEST(Retry, PausesDoubleFromAQuarterSecond) {
  using std::chrono::milliseconds;
  EXPECT_EQ(download::retry_delay(1), milliseconds(250));
  EXPECT_EQ(download::retry_delay(2), milliseconds(500));
  EXPECT_EQ(download::retry_delay(3), milliseconds(1000));
  EXPECT_EQ(download::retry_delay(4), milliseconds(2000));
  EXPECT_EQ(download::retry_delay(6), milliseconds(8000));
  EXPECT_EQ(download::retry_delay(60), milliseconds(8000));
}

TEST(DownloadsFolder, CreatedInTheHeldDataFolderOrExplained) {
  test::TempDir dir;
  fs::create_directories(dir / "data");
  const auto data = Folder::open(dir / "data");
  auto made = download::downloads_dir(*data);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path(), dir / "data" / "downloads");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "downloads"));

  fs::remove(dir / "data" / "downloads");
  test::write_file(dir / "data" / "downloads", "not a folder");
  EXPECT_EQ(download::downloads_dir(*data).error(), "create downloads dir: File exists (os error 17)");
  // The folder held is the one worked in, wherever it has gone.
  fs::rename(dir / "data", dir / "moved");
  fs::remove(dir / "moved" / "downloads");
  ASSERT_TRUE(download::downloads_dir(*data).ok());
  EXPECT_TRUE(fs::is_directory(dir / "moved" / "downloads"));
  EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
}  // namespace vq
