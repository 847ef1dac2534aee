// A PLAY and a launcher update against release servers and download hosts as real networks have them
// (payloads behind a redirect to a download host, ranges refused) and as an attacker would set them
// up (bodies without end, versions that name other folders, links out of the client folder).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.hpp"
#include "manifest/manifest.hpp"
#include "product/constants.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* INSTALLER = "/files/setup.exe";
// The most the HTTP client hands over in one chunk.
constexpr std::uint64_t CHUNK = 16384;

std::vector<SeenRequest> requests_for(const ReleaseServer& server, const std::string& target) {
  std::vector<SeenRequest> out;
  for (auto& request : server.requests()) {
    if (request.target == target) out.push_back(std::move(request));
  }
  return out;
}

// A launcher offered a client release and a launcher installer. The installer writes its arguments to
// `started` when it runs.
struct World {
  Launcher launcher;
  ReleaseServer download_host;
  ClientArchive release = make_client_archive("2.0.0", 256 * 1024, 7);
  fs::path root = launcher.data().parent_path();
  fs::path started = root / "installer-started";
  std::string installer =
      fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'\n", started.string());

  // The archive and the installer on the release server, and a signed manifest naming them at the
  // given versions.
  void publish(const std::string& client_version = "2.0.0", const std::string& launcher_version = "0.2.0") {
    launcher.server.put(Launcher::PAYLOAD, release.zip);
    launcher.server.put(INSTALLER, installer);
    manifest::Manifest manifest = make_manifest(client_version, launcher_version);
    manifest.client.platforms[std::string(product::PLATFORM_KEY)] =
        client_payload_of(launcher.server.url(Launcher::PAYLOAD), release.zip, CLIENT_EXECUTABLE);
    manifest.launcher.platforms[std::string(product::PLATFORM_KEY)] =
        platform_payload_of(launcher.server.url(INSTALLER), installer);
    launcher.server.publish(manifest);
  }

  fs::path installer_partial(const std::string& version = "0.2.0") const {
    return launcher.downloads() /
           fmt::format("launcher-{}-{}-setup.exe.partial", product::PLATFORM_KEY, version);
  }

  // One launcher update in a fresh driver. Once the installer was started the program ends by itself,
  // without an answer.
  BridgeDriver::Answer update_launcher() const {
    auto driver = launcher.start();
    const auto id = driver->send("apply_launcher_update");
    driver->close_input();
    EXPECT_EQ(driver->wait_exit(), 0) << driver->stderr_text();
    if (driver->exit_request() == 0) return {std::to_string(id), true, "(exit requested)"};
    return driver->wait_answer(id);
  }

  // The address, the bytes and the partial file of the launcher installer, or of the client archive.
  std::string target(bool installer) const { return installer ? INSTALLER : Launcher::PAYLOAD; }
  const std::string& bytes(bool installer) const { return installer ? this->installer : release.zip; }
  fs::path partial(bool installer) const {
    return installer ? installer_partial() : launcher.partial_path(release.version);
  }

  // A launcher update that starts the installer, or a PLAY that installs the client release.
  void expect_installed(bool installer) const {
    const auto answer = installer ? update_launcher() : launcher.play();
    ASSERT_TRUE(answer.ok) << answer.value;
    if (installer) {
      EXPECT_TRUE(eventually([&] { return fs::exists(started); }, 10s));
      EXPECT_EQ(read_file(started), "/S\n");
    } else {
      EXPECT_TRUE(holds_client(launcher.client(), release));
      EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
    }
  }
};

// ---- A resume behind a redirect to a download host --------------------------------------------------

struct RedirectedResume {
  const char* name;
  bool installer;  // the launcher installer rather than the client
  int status;
};
void PrintTo(const RedirectedResume& c, std::ostream* os) {
  *os << c.name;
}

class ResumeBehindARedirect : public ::testing::TestWithParam<RedirectedResume> {};

TEST_P(ResumeBehindARedirect, SendsTheRangeToTheDownloadHostAndInstalls) {
  const auto& c = GetParam();
  World w;
  const std::string target = w.target(c.installer);
  const std::string& bytes = w.bytes(c.installer);
  const std::string at_host = c.installer ? "/cdn/setup.exe" : "/cdn/client.zip";
  w.publish();
  w.download_host.put(at_host, bytes);
  w.launcher.server.redirect(target, w.download_host.url(at_host), c.status);
  const std::size_t kept = bytes.size() / 3;
  write_file(w.partial(c.installer), bytes.substr(0, kept));

  w.expect_installed(c.installer);
  const auto seen = requests_for(w.download_host, at_host);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(range_of(seen[0]), fmt::format("bytes={}-", kept));
  EXPECT_EQ(range_of(requests_for(w.launcher.server, target).at(0)), fmt::format("bytes={}-", kept));
}

INSTANTIATE_TEST_SUITE_P(Redirects, ResumeBehindARedirect,
                         ::testing::Values(RedirectedResume{"client_302", false, 302},
                                           RedirectedResume{"client_301", false, 301},
                                           RedirectedResume{"client_307", false, 307},
                                           RedirectedResume{"installer_302", true, 302},
                                           RedirectedResume{"installer_308", true, 308}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bodies that would fill the disk ------------------------------------------------------------------

struct Flood {
  const char* name;
  // The announced length is the payload's size plus this; none: no length is announced.
  std::optional<std::uint64_t> over_size;
  // Bytes without end follow the payload; otherwise the head comes alone and the server falls silent.
  bool endless;
};
void PrintTo(const Flood& c, std::ostream* os) {
  *os << c.name;
}

class FloodedDownload : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodedDownload, EndsWithinSecondsAndNeverHoldsMoreThanOneChunkTooMany) {
  World w;
  w.publish();
  const auto& c = GetParam();
  const std::uint64_t size = w.release.zip.size();
  Fault fault;
  fault.hide_length = !c.over_size;
  if (c.over_size) fault.announce_length = size + *c.over_size;
  fault.endless = c.endless;
  fault.stall = !c.endless;
  if (!c.endless) fault.drop_after = 0;
  w.launcher.server.set_fault(Launcher::PAYLOAD, fault);
  const fs::path partial = w.launcher.partial_path(w.release.version);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> largest{0};
  std::thread watch([&] {
    while (!done) {
      std::error_code ec;
      const auto length = fs::file_size(partial, ec);
      if (!ec && length > largest) largest = length;
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto began = Clock::now();
  const auto answer = w.launcher.play();
  const auto took = Clock::now() - began;
  done = true;
  watch.join();

  EXPECT_LT(took, 20s);
  ASSERT_FALSE(answer.ok);
  if (c.over_size) {
    // Refused at the head, with the length announced.
    EXPECT_EQ(answer.value,
              fmt::format("payload size mismatch (got {}, expected {})", size + *c.over_size, size));
  } else {
    // Cut once the body passed the size: got is what had come by then.
    unsigned long long got = 0;
    ASSERT_EQ(std::sscanf(answer.value.c_str(), "payload size mismatch (got %llu, expected", &got), 1)
        << answer.value;
    EXPECT_EQ(answer.value, fmt::format("payload size mismatch (got {}, expected {})", got, size));
    EXPECT_GT(got, size);
    EXPECT_LE(got, size + CHUNK);
  }
  EXPECT_LE(largest.load(), size + CHUNK);
  EXPECT_EQ(names_in(w.launcher.downloads()), std::vector<std::string>{});
  EXPECT_EQ(w.launcher.payload_requests().size(), 1u) << "a wrong payload is not fetched again";
  EXPECT_FALSE(fs::exists(w.launcher.client() / "install.json"));
}

INSTANTIATE_TEST_SUITE_P(Bodies, FloodedDownload,
                         ::testing::Values(Flood{"endless_without_length", std::nullopt, true},
                                           Flood{"endless_announced_1_tib", std::uint64_t(1) << 40, true},
                                           // Only the announced length tells these from a slow server.
                                           Flood{"announced_1_tib_then_silent", std::uint64_t(1) << 40,
                                                 false},
                                           Flood{"announced_one_byte_too_many_then_silent", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A range refused ----------------------------------------------------------------------------------

class RangeRefused : public ::testing::TestWithParam<bool> {};

TEST_P(RangeRefused, RemovesThePartialFileAndTheNextAttemptStartsFromZero) {
  const bool installer = GetParam();
  World w;
  w.publish();
  const std::string target = w.target(installer);
  const std::size_t kept = w.bytes(installer).size() / 2;
  write_file(w.partial(installer), w.bytes(installer).substr(0, kept));
  Fault refuse;
  refuse.status = 416;
  refuse.times = 1;
  w.launcher.server.set_fault(target, refuse);

  w.expect_installed(installer);
  const auto seen = requests_for(w.launcher.server, target);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(range_of(seen[0]), fmt::format("bytes={}-", kept));
  EXPECT_EQ(range_of(seen[1]), "");
}

INSTANTIATE_TEST_SUITE_P(Payloads, RangeRefused, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "installer" : "client"); });

// ---- Versions that would name other files -------------------------------------------------------------

struct NamingVersion {
  const char* name;
  bool installer;
  std::string version;
};
void PrintTo(const NamingVersion& c, std::ostream* os) {
  *os << c.name;
}

// Every entry below `root` whose name holds `word`, links not followed.
std::vector<std::string> named_with(const fs::path& root, std::string_view word) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(word) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class VersionNamingAFile : public ::testing::TestWithParam<NamingVersion> {};

TEST_P(VersionNamingAFile, IsRefusedBeforeAnythingIsFetchedWrittenOrStarted) {
  const auto& c = GetParam();
  World w;
  if (c.installer) {
    w.publish("2.0.0", c.version);
  } else {
    w.publish(c.version);
  }
  const auto answer = c.installer ? w.update_launcher() : w.launcher.play();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            fmt::format("manifest version {} cannot name a file", manifest::debug_quote(c.version)));
  EXPECT_EQ(requests_for(w.launcher.server, w.target(c.installer)).size(), 0u);
  EXPECT_EQ(names_in(w.launcher.downloads()), std::vector<std::string>{});
  EXPECT_EQ(named_with(w.root, "escape"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(w.started));
  EXPECT_FALSE(fs::exists(w.launcher.client() / "install.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionNamingAFile,
    ::testing::Values(NamingVersion{"client_slash", false, "2.0.0/../../../escape"},
                      NamingVersion{"client_backslash", false, "2.0.0\\..\\..\\..\\escape"},
                      NamingVersion{"client_nul", false, std::string("2.0.0\0escape", 12)},
                      NamingVersion{"installer_slash", true, "0.2.0/../../../escape"},
                      NamingVersion{"installer_backslash", true, "0.2.0\\..\\..\\..\\escape"},
                      NamingVersion{"installer_nul", true, std::string("0.2.0\0escape", 12)}),
    [](const auto& info) { return std::string(info.param.name); });

// "." and ".." only ever stand inside one plain name, such as "client-windows-x86_64-...zip", which
// names no other folder: such a release installs like any other.
class VersionOfDots : public ::testing::TestWithParam<NamingVersion> {};

TEST_P(VersionOfDots, InstallsUnderItsPlainName) {
  const auto& c = GetParam();
  World w;
  if (c.installer) {
    w.publish("2.0.0", c.version);
  } else {
    w.release = make_client_archive(c.version, 4096, 7);
    w.publish(c.version);
  }
  w.expect_installed(c.installer);
  if (c.installer) {
    EXPECT_EQ(
        names_in(w.launcher.downloads()),
        std::vector<std::string>{fmt::format("launcher-{}-{}-setup.exe", product::PLATFORM_KEY, c.version)});
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionOfDots,
                         ::testing::Values(NamingVersion{"client_dot", false, "."},
                                           NamingVersion{"client_dot_dot", false, ".."},
                                           NamingVersion{"installer_dot", true, "."},
                                           NamingVersion{"installer_dot_dot", true, ".."}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A link out of the client folder -----------------------------------------------------------------

TEST(ClientFolderLink, ToTheRootIsNeitherWalkedNorCountedDamaged) {
  World w;
  w.publish();
  ASSERT_TRUE(w.launcher.play().ok);
  // Reached only through the link: a walk that entered it would find this name, far down the disk,
  // and count the client damaged.
  write_file(w.root / "elsewhere" / "odd\\name", "x");
  fs::create_directory_symlink("/", w.launcher.client() / "data" / "root");

  const auto began = Clock::now();
  const auto answer = w.launcher.play();
  EXPECT_LT(Clock::now() - began, 20s);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(w.launcher.payload_requests().size(), 1u) << "the current client was installed again";
  EXPECT_TRUE(holds_client(w.launcher.client(), w.release));
}

}  // namespace
}  // namespace vq::test
