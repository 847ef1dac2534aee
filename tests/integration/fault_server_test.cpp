// A PLAY against a release server that misbehaves: connections dropped or reset in the middle of the
// body, and payloads that are not the bytes the manifest names. A broken transfer is resumed; a wrong
// payload is never installed, is removed from the downloads folder, and leaves the installed client as
// it was; the next PLAY against a sound server installs the release.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "fault_fixture.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t PAYLOAD_BYTES = 1 << 20;

std::vector<std::string> temporary_folders(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& name : names_in(data)) {
    if (name.starts_with("client.")) out.push_back(name);
  }
  return out;
}

// A launcher with version 1.0.0 installed, about to be offered 2.0.0. The old client comes from
// another address, so that the requests for PAYLOAD are those of the release.
struct Installed {
  Launcher launcher;
  ClientArchive old_client = make_client_archive("1.0.0", 4096, 1);
  ClientArchive release = make_client_archive("2.0.0", PAYLOAD_BYTES, 2);

  Installed() {
    launcher.publish(old_client, std::nullopt, std::nullopt, "/files/old-client.zip");
    const auto answer = launcher.play();
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(holds_client(launcher.client(), old_client));
  }
};

// ---- Broken transfers ------------------------------------------------------------------------------

struct BrokenOnce {
  const char* name;
  bool reset;  // reset the connection rather than close it
};
void PrintTo(const BrokenOnce& c, std::ostream* os) { *os << c.name; }

class BrokenTransfer : public ::testing::TestWithParam<BrokenOnce> {};

TEST_P(BrokenTransfer, IsResumedWithinTheSamePlay) {
  Installed world;
  auto& launcher = world.launcher;
  launcher.publish(world.release);
  const std::uint64_t cut = world.release.zip.size() / 3;
  Fault fault;
  fault.reset = GetParam().reset;
  fault.drop_after = cut;
  fault.times = 1;
  launcher.server.set_fault(Launcher::PAYLOAD, fault);

  const auto answer = launcher.play();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(holds_client(launcher.client(), world.release));
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});

  // The second attempt asked only for what the first did not bring.
  const auto requests = launcher.payload_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[0]), "");
  unsigned long long from = 0;
  ASSERT_EQ(std::sscanf(range_of(requests[1]).c_str(), "bytes=%llu-", &from), 1) << range_of(requests[1]);
  EXPECT_GT(from, 0u);
  EXPECT_LE(from, cut);
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenTransfer,
                         ::testing::Values(BrokenOnce{"closed", false}, BrokenOnce{"reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrokenTransferEveryTime, FailsAfterFiveAttemptsKeepsEveryByteAndTheNextPlayResumes) {
  Installed world;
  auto& launcher = world.launcher;
  launcher.publish(world.release);
  constexpr std::uint64_t STEP = 64 * 1024;
  Fault drop;
  drop.drop_after = STEP;
  launcher.server.set_fault(Launcher::PAYLOAD, drop);

  const auto failed = launcher.play();
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, fmt::format("download stream: error reading response body for url ({}): connection closed "
                                      "before the body was complete",
                                      launcher.server.url(Launcher::PAYLOAD)));
  // Each attempt resumed where the one before it stopped.
  const auto requests = launcher.payload_requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(range_of(requests[i]), i == 0 ? "" : fmt::format("bytes={}-", i * STEP)) << "attempt " << i + 1;
  }
  const fs::path partial = launcher.partial_path(world.release.version);
  EXPECT_EQ(read_file(partial), world.release.zip.substr(0, 5 * STEP));
  EXPECT_TRUE(holds_client(launcher.client(), world.old_client));

  launcher.server.clear_faults();
  const auto answer = launcher.play();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(launcher.last_range(), fmt::format("bytes={}-", 5 * STEP));
  EXPECT_TRUE(holds_client(launcher.client(), world.release));
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
}

// ---- Wrong payloads ----------------------------------------------------------------------------------

struct WrongPayload {
  const char* name;
  // The bytes served for the release's archive.
  std::string (*served)(const std::string& zip);
  // The size the manifest declares, from the archive's true size.
  std::uint64_t (*declared)(std::uint64_t size);
  // A partial file left by an earlier run, from the archive's bytes; none when it gives "".
  std::string (*left_behind)(const std::string& zip);
  // The error text, from the archive, the served bytes and the partial file.
  std::string (*error)(const std::string& zip, const std::string& on_disk);
};

std::string flip_bit(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

std::string integrity_error(const std::string& zip, const std::string& on_disk) {
  return fmt::format("payload integrity check failed (got {}, expected {})", sha256_hex(on_disk), sha256_hex(zip));
}

const WrongPayload WRONG_PAYLOADS[] = {
    {"truncated", [](const std::string& z) { return z.substr(0, z.size() - 4096); },
     [](std::uint64_t s) { return s; }, [](const std::string&) { return std::string(); }, integrity_error},
    // Announced longer than the manifest's size: the body ends at its head, before a byte is written.
    {"extended", [](const std::string& z) { return z + std::string(4096, 'x'); },
     [](std::uint64_t s) { return s; }, [](const std::string&) { return std::string(); },
     [](const std::string& z, const std::string&) {
       return fmt::format("payload size mismatch (got {}, expected {})", z.size() + 4096, z.size());
     }},
    {"bit_flipped", [](const std::string& z) { return flip_bit(z, z.size() / 2); },
     [](std::uint64_t s) { return s; }, [](const std::string&) { return std::string(); }, integrity_error},
    // The manifest's size is wrong while the bytes match its digest.
    {"declared_larger", [](const std::string& z) { return z; }, [](std::uint64_t s) { return s + 1; },
     [](const std::string&) { return std::string(); },
     [](const std::string& z, const std::string&) {
       return fmt::format("payload size mismatch (got {}, expected {})", z.size(), z.size() + 1);
     }},
    // The true length, announced, no longer fits the size declared: ended at the head as well.
    {"declared_smaller", [](const std::string& z) { return z; }, [](std::uint64_t s) { return s - 1; },
     [](const std::string&) { return std::string(); },
     [](const std::string& z, const std::string&) {
       return fmt::format("payload size mismatch (got {}, expected {})", z.size(), z.size() - 1);
     }},
    // A partial file whose bytes no longer match what the server holds (the release was rebuilt under
    // the same version): resumed, caught by the digest check.
    {"stale_partial", [](const std::string& z) { return z; }, [](std::uint64_t s) { return s; },
     [](const std::string& z) { return flip_bit(z.substr(0, z.size() / 2), 100); },
     [](const std::string& z, const std::string&) {
       return integrity_error(z, flip_bit(z.substr(0, z.size() / 2), 100) + z.substr(z.size() / 2));
     }},
};

void PrintTo(const WrongPayload& c, std::ostream* os) { *os << c.name; }

class WrongPayloadTest : public ::testing::TestWithParam<WrongPayload> {};

TEST_P(WrongPayloadTest, IsNeverInstalledIsRemovedAndTheNextPlayWithTheRightBytesInstalls) {
  const auto& c = GetParam();
  Installed world;
  auto& launcher = world.launcher;
  const std::string& zip = world.release.zip;
  const std::string served = c.served(zip);
  launcher.publish(world.release, served, c.declared(zip.size()));
  if (const std::string left = c.left_behind(zip); !left.empty()) {
    write_file(launcher.partial_path(world.release.version), left);
  }

  const auto failed = launcher.play();
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, c.error(zip, served));
  EXPECT_EQ(launcher.payload_requests().size(), 1u) << "a wrong payload is not fetched again";
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
  EXPECT_EQ(temporary_folders(launcher.data()), std::vector<std::string>{});
  EXPECT_TRUE(holds_client(launcher.client(), world.old_client));

  launcher.publish(world.release);
  const auto answer = launcher.play();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(launcher.last_range(), "") << "the removed file is fetched whole";
  EXPECT_TRUE(holds_client(launcher.client(), world.release));
}

INSTANTIATE_TEST_SUITE_P(Payloads, WrongPayloadTest, ::testing::ValuesIn(WRONG_PAYLOADS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vq::test
