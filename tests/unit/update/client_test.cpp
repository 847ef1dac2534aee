#include "update/client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "download/download.hpp"
#include "install/record.hpp"
#include "product/constants.hpp"
#include "support/fake_app.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

TEST(ClientUpdateStatus, CurrentClientIsRecordedUnlessTheLockIsPoisoned) {
  for (const bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned" : "sound");
    test::TempDir dir;
    test::ScopedEnv env(product::ENV_DATA_DIR, dir.path().string());
    // A sound installation of the manifest's version: the record, the program and the version file.
    test::write_file(dir / "client" / "bin" / "game", "program");
    ASSERT_TRUE(
        install::write_install_meta({"2.0.1", "bin/game", std::string(product::PLATFORM_KEY), std::nullopt}));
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

}  // namespace
}  // namespace vq
