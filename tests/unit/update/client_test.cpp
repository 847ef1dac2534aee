// The client update without a release server: the status it records for a client already in place, and the
// turn it cannot take on a data folder that cannot be locked.

#include "update/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/download.hpp"
#include "install/record.hpp"
#include "product/constants.hpp"
#include "support/fake_app.hpp"
#include "support/skip.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

TEST(ClientUpdateStatus, CurrentClientIsRecordedUnlessTheLockIsPoisoned) {
  for (const bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned" : "sound");
    test::TempDir dir;
    test::ScopedEnv env(product::ENV_DATA_DIR, dir.path().string());
    // A sound installation of the manifest's version: the record, the program and the version file.
    test::write_file(dir / "client" / "bin" / "game", "program");
    ASSERT_TRUE(
        install::write_install_meta(*Folder::open(dir / "client"),
                                    {"2.0.1", "bin/game", std::string(product::PLATFORM_KEY), std::nullopt}));
    test::write_file(dir / "client" / "version.txt", "2.0.1\n");
    auto state = state::make_app_state();
    manifest::Manifest manifest;
    manifest.client.version = "2.0.1";
    manifest.client.platforms[std::string(product::PLATFORM_KEY)] =
        manifest::ClientPayload{"http://127.0.0.1:1/c.zip", "", 1234, "bin/game"};
    *state->manifest.lock() = manifest;
    if (poisoned) {
      try {
        auto held = state->status.lock();
        throw std::runtime_error("a holder fails");
      } catch (const std::runtime_error&) {
      }
    }

    test::FakeApp app;
    const Status done = update::download_client(*state, app);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].payload, download::progress_json({100, 1234, 1234}));
    auto status = state->status.lock();
    EXPECT_EQ(status->manifest_version, poisoned ? std::nullopt : std::optional<std::string>("2.0.1"));
  }
}

// The turn is a lock on the data folder. One that its user may enter and write but not read cannot
// be locked: with an update to make, the update fails where it would first change something, naming
// the folder, and changes nothing, where running without its turn would go on to make the downloads
// folder.
TEST(ClientUpdateTurn, AFolderThatCannotBeLockedStopsTheUpdateBeforeItsFirstChange) {
  if (::geteuid() != 0) VQ_SKIP_OUTSIDE_CI("acting as another user needs root");
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(data, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  test::ScopedEnv env(product::ENV_DATA_DIR, data.string());
  auto state = state::make_app_state();
  manifest::Manifest manifest;
  manifest.client.version = "2.0.1";
  manifest.client.platforms[std::string(product::PLATFORM_KEY)] =
      manifest::ClientPayload{"http://127.0.0.1:1/c.zip", std::string(64, '0'), 1234, "bin/game"};
  *state->manifest.lock() = manifest;
  const auto before = test::names_in(data);

  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a run that went on without its turn ends here instead of hanging the test
    ::close(answer[0]);
    std::string text = "cannot act as another user";
    if (::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0) {
      test::FakeApp app;
      const Status done = update::download_client(*state, app);
      text = done ? "ok" : done.error();
    }
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_EQ(text, fmt::format("lock data dir {}: Permission denied (os error 13)", data.string()));
  EXPECT_EQ(test::names_in(data), before);
}

}  // namespace
}  // namespace vq
