// An update works in the data folder it opened: a folder moved, removed, copied or swapped under a link
// while it runs never leads two launchers into one file, the file installed is the file verified, and
// the turn's own failures come only where the update would first change something.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "fault_fixture.hpp"
#include "product/constants.hpp"
#include "support/release.hpp"
#include "support/skip.hpp"
#include "update/turn.hpp"

namespace vq::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SHIM = VQ_BINARY_DIR "/bin/libvq-fs-shim.so";
constexpr uid_t NOBODY = 65534;

// A driver of `launcher` with the shim preloaded and `extra` in its environment.
std::unique_ptr<BridgeDriver> start_with(const Launcher& launcher, const BridgeDriver::Env& extra,
                                         std::vector<std::string> command = {VQ_BRIDGE_DRIVER}) {
  BridgeDriver::Env env = launcher.env();
  for (const auto& [name, value] : extra) env[name] = value;
  return std::make_unique<BridgeDriver>(env, std::move(command), 30s);
}

BridgeDriver::Env preloaded(BridgeDriver::Env extra) {
  extra["LD_PRELOAD"] = SHIM;
  // A sanitized driver allows a library loaded before its runtime only when told to.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  return extra;
}

bool is_mismatch(const std::string& text) {
  return text.find("size mismatch") != std::string::npos || text.find("integrity check") != std::string::npos;
}

// ---- A data folder changed under a running update ---------------------------------------------

struct Change {
  const char* what;
  // Prepares the data folder before anything is installed (a link, for the last row).
  void (*before)(const fs::path& data, const fs::path& root);
  // Changes it while launcher A updates; answers where A's own folder is afterwards, if anywhere.
  std::optional<fs::path> (*during)(const fs::path& data, const fs::path& root);
};

const Change CHANGES[] = {
    {"renamed away", [](const fs::path&, const fs::path&) {},
     [](const fs::path& data, const fs::path& root) -> std::optional<fs::path> {
       fs::rename(data, root / "away");
       return root / "away";
     }},
    {"removed", [](const fs::path&, const fs::path&) {},
     [](const fs::path& data, const fs::path&) -> std::optional<fs::path> {
       fs::remove_all(data);
       return std::nullopt;
     }},
    {"replaced by a copy", [](const fs::path&, const fs::path&) {},
     [](const fs::path& data, const fs::path& root) -> std::optional<fs::path> {
       fs::copy(data, root / "copy", fs::copy_options::recursive);
       fs::remove_all(data);
       fs::rename(root / "copy", data);
       return std::nullopt;
     }},
    {"a link retargeted",
     [](const fs::path& data, const fs::path& root) {
       fs::rename(data, root / "one");
       fs::create_directory_symlink(root / "one", data);
     },
     [](const fs::path& data, const fs::path& root) -> std::optional<fs::path> {
       fs::create_directories(root / "two");
       fs::remove(data);
       fs::create_directory_symlink(root / "two", data);
       return root / "one";
     }},
};

// Launcher A updates from 1.0.0 to 2.0.0 and is held halfway through its download while the data
// folder is changed; launcher B then starts on the folder's name and presses PLAY; then A goes on.
TEST(HeldDataFolder, ASecondLauncherOnTheNameNeverSharesAFileWithTheFirst) {
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 4 << 20, 2);
  for (const auto& change : CHANGES) {
    SCOPED_TRACE(change.what);
    Launcher launcher;
    const fs::path data = launcher.data();
    const fs::path root = data.parent_path();
    change.before(data, root);
    launcher.publish(old_client);
    ASSERT_TRUE(launcher.play().ok);

    launcher.publish(release);
    Fault pause;
    pause.pause_at = release.zip.size() / 2;
    pause.times = 1;
    launcher.server.set_fault(Launcher::PAYLOAD, pause);
    auto a = launcher.start();
    const auto a_call = a->send("download_client");
    ASSERT_EQ(a->next_event().name, "download-progress");
    const std::optional<fs::path> a_folder = change.during(data, root);
    auto around = names_in(root);

    auto b = launcher.start();
    const auto b_answer = b->call("download_client");
    launcher.server.resume();
    const auto a_answer = a->wait_answer(a_call);

    for (const auto& [who, answer] : {std::pair{"A", a_answer}, std::pair{"B", b_answer}}) {
      EXPECT_FALSE(is_mismatch(answer.value)) << who << ": " << answer.value;
      EXPECT_TRUE(answer.ok || answer.value.rfind("finalize download: ", 0) == 0)
          << who << ": " << answer.value;
    }
    // B works in the folder at the name, A in the one it opened, each holding one release whole.
    EXPECT_TRUE(b_answer.ok) << b_answer.value;
    EXPECT_TRUE(holds_client(data / "client", release));
    if (a_folder) {
      EXPECT_TRUE(a_answer.ok) << a_answer.value;
      EXPECT_TRUE(holds_client(*a_folder / "client", release));
      EXPECT_EQ(installation_folders(*a_folder), std::vector<std::string>{});
    } else {
      // A's folder is gone: its download had nowhere to be given its name.
      EXPECT_EQ(a_answer.value, "finalize download: No such file or directory (os error 2)");
    }
    EXPECT_EQ(installation_folders(data), std::vector<std::string>{});
    around.push_back(data.filename().string());
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());
    EXPECT_EQ(names_in(root), around) << "something was made outside the two folders";
  }
}

// Between the check of the download and its final name, another file of the same length is put at
// the partial file's name. That file neither keeps the final name nor is installed; the next PLAY
// downloads and installs the release.
TEST(HeldDataFolder, AFileSwappedInBeforeTheFinalNameIsNeverInstalled) {
  Launcher launcher;
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 1 << 20, 3);
  const auto stranger = make_client_archive("6.6.6", 1 << 20, 4);
  ASSERT_EQ(stranger.zip.size(), release.zip.size());
  const fs::path swapped = launcher.data().parent_path() / "stranger.zip";
  write_file(swapped, stranger.zip);
  launcher.publish(old_client);
  ASSERT_TRUE(launcher.play().ok);
  launcher.publish(release);

  auto driver = start_with(launcher, preloaded({{"VQ_SHIM_BEFORE_FINAL", swapped.string()}}));
  const auto answer = driver->call("download_client");
  EXPECT_TRUE(fs::exists(swapped.string() + ".done")) << "the file was not swapped in";
  EXPECT_EQ(answer.value, fmt::format("finalize download: {} is not the file that was verified",
                                      launcher.archive_path("2.0.0").string()));
  EXPECT_TRUE(holds_client(launcher.client(), old_client));
  EXPECT_EQ(names_in(launcher.downloads()), std::vector<std::string>{});

  EXPECT_TRUE(launcher.play().ok);
  EXPECT_TRUE(holds_client(launcher.client(), release));
}

// On a file system that cannot lock, updates go on under each launcher's own turn, and so does the
// start-up repair: a staging folder that an ended launcher left is removed.
TEST(HeldDataFolder, TheRepairRunsWhereTheFileSystemCannotLock) {
  Launcher launcher;
  const fs::path leftover = launcher.data() / fmt::format("client.staging-{}", ended_process());
  write_file(leftover / "bin" / "game", "half unpacked");
  auto driver = start_with(launcher, preloaded({{"VQ_SHIM_FLOCK_ERRNO", std::to_string(ENOLCK)}}));
  EXPECT_TRUE(driver->call("get_status").ok);
  driver->close_input();
  EXPECT_EQ(driver->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(leftover));
}

// ---- Answers before the first change -----------------------------------------------------------

// What the data folder is, and how the launcher meets it.
struct Condition {
  const char* what;
  // Makes the condition over a launcher whose client 1.0.0 is installed.
  void (*make)(Launcher& launcher);
  std::unique_ptr<BridgeDriver> (*start)(const Launcher& launcher, bool online);
};

// The manifest's address with no server behind it.
BridgeDriver::Env offline(bool online) {
  if (online) return {};
  return {{"VANTOR_QUELL_MANIFEST_URL", "http://127.0.0.1:1/manifest/manifest.json"}};
}

const Condition CONDITIONS[] = {
    {"a data folder its user may enter and write but not list",
     [](Launcher& launcher) {
       const fs::path data = launcher.data();
       fs::permissions(data.parent_path(), fs::perms::others_exec, fs::perm_options::add);
       for (const auto& entry : fs::recursive_directory_iterator(data)) {
         ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
       }
       ASSERT_EQ(::chown(data.c_str(), NOBODY, NOBODY), 0);
       fs::permissions(data, fs::perms::owner_write | fs::perms::owner_exec);
     },
     [](const Launcher& launcher, bool online) {
       return start_with(launcher, offline(online),
                         {"/usr/bin/setpriv", fmt::format("--reuid={}", NOBODY),
                          fmt::format("--regid={}", NOBODY), "--clear-groups", VQ_BRIDGE_DRIVER});
     }},
    {"a file system that cannot lock", [](Launcher&) {},
     [](const Launcher& launcher, bool online) {
       auto env = offline(online);
       env["VQ_SHIM_FLOCK_ERRNO"] = std::to_string(ENOLCK);
       return start_with(launcher, preloaded(env));
     }},
    {"a plain file where the data folder should be",
     [](Launcher& launcher) {
       fs::remove_all(launcher.data());
       write_file(launcher.data(), "not a folder");
     },
     [](const Launcher& launcher, bool) { return start_with(launcher, offline(false)); }},
};

// Publishes `archive` as the client, and the launcher's own version with an installer of its own.
void publish_with_launcher(Launcher& launcher, const ClientArchive& archive) {
  manifest::Manifest manifest = make_manifest(archive.version);
  manifest.client.platforms[std::string(product::PLATFORM_KEY)] =
      client_payload_of(launcher.server.url(Launcher::PAYLOAD), archive.zip, CLIENT_EXECUTABLE);
  manifest.launcher.platforms[std::string(product::PLATFORM_KEY)] =
      platform_payload_of(launcher.server.url("/files/setup.exe"), "#!/bin/sh\n");
  launcher.server.put(Launcher::PAYLOAD, archive.zip);
  launcher.server.publish(manifest);
}

struct Outcome {
  BridgeDriver::Answer answer;
  std::vector<BridgeDriver::Event> events;
};

Outcome press(const Condition& condition, Launcher& launcher, bool online, const char* command) {
  auto driver = condition.start(launcher, online);
  Outcome outcome{driver->call(command), {}};
  driver->close_input();
  driver->wait_exit();
  outcome.events = driver->events();
  return outcome;
}

// Every answer that comes before the update would change anything is the one the launcher gives
// anyway: the turn's failure is said only where the update would start, and a file system that
// cannot lock updates under the process's own turn.
TEST(TurnAnswers, ComeOnlyWhereTheUpdateWouldFirstChangeSomething) {
  if (::geteuid() != 0) VQ_SKIP_OUTSIDE_CI("acting as another user needs root");
  const auto old_client = make_client_archive("1.0.0", 4096, 1);
  const auto release = make_client_archive("2.0.0", 4096, 2);
  for (const auto& condition : CONDITIONS) {
    SCOPED_TRACE(condition.what);
    Launcher launcher;
    publish_with_launcher(launcher, old_client);
    ASSERT_TRUE(launcher.play().ok);
    condition.make(launcher);
    const bool has_folder = fs::is_directory(launcher.data());
    const std::string fetch_text = [&] {
      auto driver = condition.start(launcher, false);
      return driver->call("check_for_updates").value;
    }();
    const std::string size = std::to_string(old_client.zip.size());
    const std::string installer_size = "10";

    // The client is current; then there is no manifest; then the launcher is current.
    auto current = press(condition, launcher, true, "download_client");
    auto without_manifest = press(condition, launcher, false, "download_client");
    auto launcher_current = press(condition, launcher, true, "apply_launcher_update");
    if (has_folder) {
      EXPECT_TRUE(current.answer.ok) << current.answer.value;
      ASSERT_EQ(current.events.size(), 1u);
      EXPECT_EQ(current.events[0].payload,
                fmt::format(R"({{"percent":100,"bytes_done":{},"bytes_total":{}}})", size, size));
      EXPECT_TRUE(without_manifest.answer.ok) << without_manifest.answer.value;
      ASSERT_EQ(without_manifest.events.size(), 1u);
      EXPECT_EQ(without_manifest.events[0].payload, R"({"percent":100,"bytes_done":0,"bytes_total":0})");
      EXPECT_EQ(launcher_current.answer.value, "launcher is already up to date");
      ASSERT_EQ(launcher_current.events.size(), 1u);
      EXPECT_EQ(launcher_current.events[0].name, "launcher-update-progress");
      EXPECT_EQ(launcher_current.events[0].payload,
                fmt::format(R"({{"percent":100,"bytes_done":{},"bytes_total":{}}})", installer_size,
                            installer_size));
    } else {
      // Nothing is installed where no folder is, and no manifest can be had.
      for (const auto* outcome : {&current, &without_manifest, &launcher_current}) {
        EXPECT_EQ(outcome->answer.value, fetch_text);
        EXPECT_TRUE(outcome->events.empty());
      }
    }

    // An update is pending: here the turn's failure comes, or, without locks, the update.
    publish_with_launcher(launcher, release);
    // Where locks work, one held here would stop the update; where they do not, nothing can.
    const auto other = Folder::open(launcher.data());
    const bool cannot_lock = std::string(condition.what) == "a file system that cannot lock";
    if (cannot_lock) {
      ASSERT_TRUE(other && *other->lock(false));
    }
    const auto pending = press(condition, launcher, true, "download_client");
    if (cannot_lock) {
      EXPECT_TRUE(pending.answer.ok) << pending.answer.value;
      EXPECT_TRUE(holds_client(launcher.client(), release));
    } else if (has_folder) {
      EXPECT_EQ(pending.answer.value,
                fmt::format("lock data dir {}: Permission denied (os error 13)", launcher.data().string()));
      EXPECT_TRUE(holds_client(launcher.client(), old_client));
    } else {
      EXPECT_EQ(pending.answer.value, fetch_text);
    }
  }
}

// While another launcher holds the turn, PLAY with an update pending is told so at once, and nothing
// is made; the other launcher's work is left as it is.
TEST(TurnAnswers, AnotherLauncherHoldingTheTurnIsSaidAtOnce) {
  Launcher launcher;
  launcher.publish(make_client_archive("1.0.0", 4096, 1));
  ASSERT_TRUE(launcher.play().ok);
  launcher.publish(make_client_archive("2.0.0", 4096, 2));
  const auto other = Folder::open(launcher.data());
  ASSERT_TRUE(other && *other->lock(false));
  const auto before = names_in(launcher.data());

  auto driver = launcher.start();
  const auto started = std::chrono::steady_clock::now();
  const auto answer = driver->call("download_client");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.value, update::ANOTHER_LAUNCHER_UPDATING);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(names_in(launcher.data()), before);
  EXPECT_EQ(launcher.server.request_count(Launcher::PAYLOAD), 1u);  // the first installation's
}

}  // namespace
}  // namespace vq::test
