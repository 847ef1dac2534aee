// Updates that overlap within one launcher, or in two launchers on one data folder, take turns: within one
// launcher a second download_client or apply_launcher_update waits until the one before it has ended, then
// runs its own steps; a launcher whose data folder another launcher is updating is told so at once.
// The client archive holds 20,000 files, so that an installation takes long enough for the calls to overlap.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.hpp"
#include "product/constants.hpp"
#include "support/zip_builder.hpp"
#include "update/turn.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int FILES = 20000;

// A release of many small files, and the tree an installation of it leaves in the client folder.
struct ManyFiles {
  ClientArchive archive;
  std::map<std::string, std::string> tree;
};

ManyFiles many_files(const std::string& version) {
  ManyFiles release;
  std::vector<ZipEntry> entries = {zip_file(CLIENT_EXECUTABLE, "#!/bin/sh\nexit 0\n")};
  release.tree = {{"bin/", ""}, {"data/", ""}, {CLIENT_EXECUTABLE, entries.front().data}};
  for (int i = 0; i < FILES; ++i) {
    const std::string folder = fmt::format("data/{:03}/", i / 200);
    const std::string name = fmt::format("{}f{:05}.txt", folder, i);
    entries.push_back(zip_file(name, fmt::format("file {} of {}\n", i, version)));
    release.tree[folder] = "";
    release.tree[name] = entries.back().data;
  }
  release.tree["version.txt"] = version + "\n";
  release.tree["install.json"] = fmt::format(
      "{{\n  \"version\": \"{}\",\n  \"executable\": \"{}\",\n  \"platform\": \"{}\",\n  \"runtime_dir\": "
      "null\n}}",
      version, CLIENT_EXECUTABLE, product::PLATFORM_KEY);
  release.archive.version = version;
  release.archive.zip = build_zip(entries);
  return release;
}

// Where the first line that contains `text` stands among the driver's lines; -1 when none does.
long line_index(const BridgeDriver& driver, const std::string& text) {
  const auto lines = driver.lines();
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

TEST(UpdateTurns, OverlappingClientUpdatesAllSucceedAndInstallTheReleaseOnce) {
  constexpr std::uint64_t SEED = 20261216;
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const ManyFiles release = many_files("2.0.0");
  std::mt19937_64 random(SEED);
  std::uniform_int_distribution<int> delay_ms(0, 150);
  for (const int calls : {2, 3, 3}) {
    Launcher launcher;
    launcher.publish(old_client);
    ASSERT_TRUE(launcher.play().ok);
    launcher.publish(release.archive);
    const std::size_t fetched_before = launcher.server.request_count(Launcher::PAYLOAD);

    auto driver = launcher.start();
    std::vector<std::uint64_t> ids;
    std::vector<int> delays;
    for (int i = 0; i < calls; ++i) {
      if (i > 0) {
        delays.push_back(delay_ms(random));
        std::this_thread::sleep_for(std::chrono::milliseconds(delays.back()));
      }
      ids.push_back(driver->send("download_client"));
    }
    SCOPED_TRACE(fmt::format("seed {}, {} calls, pauses of [{}] ms", SEED, calls, fmt::join(delays, ", ")));
    for (const auto id : ids) {
      const auto answer = driver->wait_answer(id);
      EXPECT_TRUE(answer.ok) << "call " << id << ": " << answer.value;
    }
    // One call installed the release; the others waited for it and found the client current.
    EXPECT_EQ(launcher.server.request_count(Launcher::PAYLOAD), fetched_before + 1);
    EXPECT_TRUE(tree(launcher.client()) == release.tree) << "the client folder does not hold the release";
    EXPECT_EQ(installation_folders(launcher.data()), std::vector<std::string>{});
    EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
    EXPECT_NE(driver->call("get_status").value.find("\"playable\":true"), std::string::npos);
  }
}

// Each press is a success or the word that another launcher is updating, and at least one succeeds.
void expect_one_updated(const std::vector<BridgeDriver::Answer>& answers) {
  int ok = 0;
  for (const auto& answer : answers) {
    ok += answer.ok;
    if (!answer.ok) {
      EXPECT_EQ(answer.value, update::ANOTHER_LAUNCHER_UPDATING);
    }
  }
  EXPECT_GE(ok, 1);
}

// Two launchers on one data folder: PLAY pressed in both at once. The one that comes second is told
// that the other is updating, or finds the client current. `prepare` runs on the data folder before
// they start, over the old client when `installed_before`.
void two_launchers_press_play(Launcher& launcher, bool installed_before,
                              const std::function<void()>& prepare) {
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const ManyFiles release = many_files("2.0.0");
  if (installed_before) {
    launcher.publish(old_client);
    ASSERT_TRUE(launcher.play().ok);
  }
  prepare();
  launcher.publish(release.archive);
  const std::size_t fetched_before = launcher.server.request_count(Launcher::PAYLOAD);

  auto first = launcher.start();
  auto second = launcher.start();
  const auto first_call = first->send("download_client");
  const auto second_call = second->send("download_client");
  const auto first_answer = first->wait_answer(first_call);
  const auto second_answer = second->wait_answer(second_call);
  expect_one_updated({first_answer, second_answer});

  EXPECT_EQ(launcher.server.request_count(Launcher::PAYLOAD), fetched_before + 1);
  EXPECT_TRUE(tree(launcher.client()) == release.tree) << "the client folder does not hold the release";
  EXPECT_EQ(installation_folders(launcher.data()), std::vector<std::string>{});
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});
}

TEST(UpdateTurns, TwoLaunchersOnOneDataFolderTakeTurns) {
  for (const bool installed_before : {true, false}) {
    SCOPED_TRACE(installed_before ? "over an installed client" : "on a fresh folder");
    Launcher launcher;
    two_launchers_press_play(launcher, installed_before, [] {});
  }
}

// Earlier versions took the turn through a lock file in the data folder. Whatever stands at that path
// now, the turn holds, and nothing is made outside the data folder.
TEST(UpdateTurns, NothingAtTheOldLockPathSwitchesTheTurnOff) {
  struct Row {
    const char* what;
    void (*make)(const fs::path& old_lock, const fs::path& outside);
  };
  const Row rows[] = {
      {"a folder", [](const fs::path& old_lock, const fs::path&) { fs::create_directories(old_lock / "x"); }},
      {"a dangling link",
       [](const fs::path& old_lock, const fs::path& outside) { fs::create_symlink(outside, old_lock); }},
      {"the lock file of an earlier version",
       [](const fs::path& old_lock, const fs::path&) { write_file(old_lock, ""); }},
  };
  for (const auto& row : rows) {
    for (const bool installed_before : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.what,
                               installed_before ? "over an installed client" : "on a fresh folder"));
      Launcher launcher;
      const fs::path root = launcher.data().parent_path();
      const auto around = names_in(root);
      two_launchers_press_play(launcher, installed_before,
                               [&] { row.make(launcher.data() / "update.lock", root / "outside.lock"); });
      EXPECT_EQ(names_in(root), around) << "something was made outside the data folder";
    }
  }
}

// A launcher whose release names a newer launcher, with an installer that records its arguments.
class LauncherUpdateTurn : public ::testing::Test {
 protected:
  static constexpr const char* INSTALLER = "/files/setup.exe";

  void SetUp() override {
    record_ = launcher_.data().parent_path() / "installer-args.txt";
    installer_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() + ".tmp' && mv '" +
                 record_.string() + ".tmp' '" + record_.string() + "'\n";
    manifest::Manifest manifest = make_manifest(release_.archive.version, "0.2.0");
    manifest.client.platforms[std::string(product::PLATFORM_KEY)] =
        client_payload_of(launcher_.server.url(Launcher::PAYLOAD), release_.archive.zip, CLIENT_EXECUTABLE);
    manifest.launcher.platforms[std::string(product::PLATFORM_KEY)] =
        platform_payload_of(launcher_.server.url(INSTALLER), installer_);
    launcher_.server.put(Launcher::PAYLOAD, release_.archive.zip);
    launcher_.server.put(INSTALLER, installer_);
    launcher_.server.publish(manifest);
  }

  bool installer_ran_silently() {
    return eventually([&] { return fs::exists(record_); }) && read_file(record_) == "/S\n";
  }

  const ManyFiles release_ = many_files("2.0.0");
  Launcher launcher_;
  fs::path record_;
  std::string installer_;
};

TEST_F(LauncherUpdateTurn, WaitsForTheClientUpdateUnderWayThenRuns) {
  auto driver = launcher_.start();
  const auto client = driver->send("download_client");
  // The client update holds its turn once its download is under way.
  EXPECT_EQ(driver->next_event().name, "download-progress");
  driver->send("apply_launcher_update");

  EXPECT_TRUE(driver->wait_answer(client).ok);
  EXPECT_EQ(driver->wait_exit(), 0);
  EXPECT_EQ(driver->exit_request(), 0);
  EXPECT_TRUE(installer_ran_silently());
  // Nothing of the launcher update happened before the client update had answered.
  const long answered = line_index(*driver, fmt::format("{{\"id\":{},", client));
  const long launcher_progress = line_index(*driver, "launcher-update-progress");
  EXPECT_GE(answered, 0);
  EXPECT_GT(launcher_progress, answered);
  EXPECT_TRUE(tree(launcher_.client()) == release_.tree) << "the client folder does not hold the release";
  EXPECT_EQ(installation_folders(launcher_.data()), std::vector<std::string>{});
}

TEST_F(LauncherUpdateTurn, AClientUpdateAfterItNeverStartsBeforeTheProgramEnds) {
  // The installer's first attempt is cut short, so that the launcher update is still under way when
  // the client update is asked for.
  Fault cut;
  cut.drop_after = installer_.size() / 2;
  cut.times = 1;
  launcher_.server.set_fault(INSTALLER, cut);
  auto driver = launcher_.start();
  driver->send("apply_launcher_update");
  EXPECT_EQ(driver->next_event().name, "launcher-update-progress");
  driver->send("download_client");

  EXPECT_EQ(driver->wait_exit(), 0);
  EXPECT_EQ(driver->exit_request(), 0);
  EXPECT_TRUE(installer_ran_silently());
  // The program ended with the client update still waiting for its turn.
  EXPECT_EQ(line_index(*driver, "download-progress"), -1);
  EXPECT_EQ(launcher_.server.request_count(Launcher::PAYLOAD), 0u);
  EXPECT_EQ(installation_folders(launcher_.data()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq::test
