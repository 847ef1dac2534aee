// The start-up repair: the staging and backup folders of ended processes, the lock file of earlier versions,
// and a data folder another launcher holds.

#include "install/repair.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// What a folder of the data folder holds before the repair.
enum class Holds { Playable, NoRecord, NoProgram };

struct Folder {
  std::string name;  // "{ended}" and "{self}" stand for those process ids
  Holds holds;
  std::string version;
  int record_age_s = 0;  // how long ago its install record was written
};

struct Case {
  const char* what;
  std::vector<Folder> folders;
  std::string client_version;          // the version the client folder holds after; "" for none
  std::vector<std::string> remaining;  // every name in the data folder after, "client" aside
};

class Repair : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv env{"VANTOR_QUELL_DATA_DIR", (tmp / "data").string()};
  fs::path data() const { return tmp / "data"; }

  void make(const fs::path& folder, const Folder& f) {
    fs::create_directories(folder / "data");
    test::write_file(folder / "data" / ("from-" + f.version), f.version);
    if (f.holds != Holds::NoProgram) test::write_file(folder / "bin/game", "#!/bin/sh\n");
    if (f.holds == Holds::NoRecord) return;
    const fs::path record = folder / "install.json";
    test::write_file(record,
                     R"({"version":")" + f.version +
                         R"(","executable":"bin/game","platform":"windows-x86_64","runtime_dir":null})");
    fs::last_write_time(record, fs::file_time_type::clock::now() - std::chrono::seconds(f.record_age_s));
  }

  // The version whose files the client folder holds, when it holds exactly one version's.
  std::string client_version() const {
    std::vector<std::string> versions;
    std::error_code ec;
    for (fs::directory_iterator it(data() / "client" / "data", ec), end; !ec && it != end; it.increment(ec))
      versions.push_back(it->path().filename().string().substr(5));
    return versions.size() == 1 ? versions.front() : fmt::format("{} versions", versions.size());
  }
};

TEST_F(Repair, MovesBackThePlayableBackupOfAnEndedProcessAndRemovesTheRest) {
  const std::string ended = std::to_string(test::ended_process());
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"a playable client stays; every leftover goes",
       {{"client", Holds::Playable, "2.0.0"},
        {"client.backup-{ended}", Holds::Playable, "1.0.0"},
        {"client.staging-{ended}", Holds::NoRecord, "3.0.0"}},
       "2.0.0",
       {}},
      {"no client folder: the backup comes back",
       {{"client.backup-{ended}", Holds::Playable, "1.0.0"},
        {"client.staging-{ended}", Holds::NoRecord, "2.0.0"}},
       "1.0.0",
       {}},
      {"a client without its record gives way to the backup",
       {{"client", Holds::NoRecord, "2.0.0"}, {"client.backup-{ended}", Holds::Playable, "1.0.0"}},
       "1.0.0",
       {}},
      {"a client whose program is gone gives way to the backup",
       {{"client", Holds::NoProgram, "2.0.0"}, {"client.backup-{ended}", Holds::Playable, "1.0.0"}},
       "1.0.0",
       {}},
      {"of several playable backups, the one recorded last comes back",
       {{"client.backup-{ended}", Holds::Playable, "1.0.0", 60},
        {"client.backup-{self}", Holds::Playable, "1.5.0", 5},
        {"client.backup-1", Holds::Playable, "0.9.0", 3600}},
       "1.5.0",
       {"client.backup-1"}},  // process 1 runs
      {"a backup that cannot be played is removed, and the client stays as it was",
       {{"client", Holds::NoRecord, "2.0.0"},
        {"client.backup-{ended}", Holds::NoProgram, "1.0.0"},
        {"client.staging-{ended}", Holds::NoRecord, "2.0.0"}},
       "2.0.0",
       {}},
      {"names of other forms are not an installation's",
       {{"client.backup-", Holds::Playable, "1.0.0"},
        {"client.backup-0", Holds::Playable, "1.0.0"},
        {"client.backup-12x", Holds::Playable, "1.0.0"},
        {"client.staging--5", Holds::NoRecord, "1.0.0"}},
       "",
       {"client.backup-", "client.backup-0", "client.backup-12x", "client.staging--5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    fs::create_directories(data());
    for (const auto& f : c.folders) {
      std::string name = f.name;
      if (auto at = name.find("{ended}"); at != std::string::npos) name.replace(at, 7, ended);
      if (auto at = name.find("{self}"); at != std::string::npos) name.replace(at, 6, self);
      make(data() / name, f);
    }

    install::repair_interrupted_installations();

    std::vector<std::string> remaining;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename() != "client") remaining.push_back(e.path().filename().string());
    }
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, c.remaining);
    if (c.client_version.empty()) {
      EXPECT_FALSE(fs::exists(data() / "client"));
    } else {
      EXPECT_EQ(client_version(), c.client_version);
    }
  }
}

// Earlier versions locked a file in the data folder. A file or a link left there is removed, the link
// never followed; a folder there is not the program's and stays.
TEST_F(Repair, RemovesTheLockFileOfEarlierVersionsWithoutFollowingALink) {
  const fs::path old_lock = data() / "update.lock";
  const fs::path outside = tmp / "outside.lock";
  struct Row {
    const char* what;
    std::function<void()> make;
    bool stays;
  };
  const std::vector<Row> rows = {
      {"a file", [&] { test::write_file(old_lock, ""); }, false},
      {"a dangling link", [&] { fs::create_symlink(outside, old_lock); }, false},
      {"a link to a file",
       [&] {
         test::write_file(outside, "theirs");
         fs::create_symlink(outside, old_lock);
       },
       false},
      {"a folder", [&] { fs::create_directories(old_lock / "inside"); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(data());
    fs::remove(outside);
    fs::create_directories(data());
    row.make();
    const bool outside_before = fs::exists(outside);

    install::repair_interrupted_installations();

    EXPECT_EQ(fs::exists(fs::symlink_status(old_lock)), row.stays);
    EXPECT_EQ(fs::exists(outside), outside_before);
    if (outside_before) {
      EXPECT_EQ(test::read_file(outside), "theirs");
    }
  }
}

// While another launcher holds the data folder's lock, what lies there is its work in progress.
TEST_F(Repair, TouchesNothingWhileAnotherHoldsTheDataFolder) {
  fs::create_directories(data());
  const fs::path leftover = data() / fmt::format("client.staging-{}", test::ended_process());
  make(leftover, {"", Holds::NoRecord, "1.0.0"});
  test::write_file(data() / "update.lock", "");
  {
    const auto other = vq::Folder::open(data());
    ASSERT_TRUE(other && *other->lock(false));
    install::repair_interrupted_installations();
    EXPECT_TRUE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(data() / "update.lock"));
  }
  install::repair_interrupted_installations();
  EXPECT_EQ(test::names_in(data()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq
