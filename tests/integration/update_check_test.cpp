// The update check and the manifest cache: through the bridge driver as the page calls it, and
// in-process where the cache itself is looked at.

#include <gtest/gtest.h>

#include <regex>

#include "platform/json/json.hpp"
#include "product/constants.hpp"
#include "state/app_state.hpp"
#include "support/bridge.hpp"
#include "support/release.hpp"
#include "support/support.hpp"
#include "update/check.hpp"

namespace vq {
namespace {

// Accepts only the +00:00 offset with an optional 3, 6 or 9 digit fraction, e.g.
// "2026-01-02T03:04:05.123456+00:00"; a trailing "Z" does not match.
const std::regex RFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Reads top-level members only: a JSON null comes back as "null" and any other value as its text,
// while an absent name gives "<missing>" so a test can tell it apart from null.
std::string member(const std::string& object_json, const std::string& name) {
  auto value = json::parse(object_json);
  for (const auto& m : value->members) {
    if (m.key == name) return m.value.kind == json::Kind::Null ? "null" : m.value.text;
  }
  return "<missing>";
}

// Only newline-terminated lines are kept, e.g. "a\nb" yields ["a"]; with no log file the result is
// empty.
std::vector<std::string> log_lines(const std::filesystem::path& data) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(data / "launcher.log")) return lines;
  const std::string text = test::read_file(data / "launcher.log");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(UpdateCheckCommand, AnswerStatusLogAndFailedChecks) {
  test::TempDir data;
  test::TempDir home;
  // Held by pointer so that reset() can stop the server partway through the test.
  auto server = std::make_unique<test::ReleaseServer>();
  const std::string manifest_url = server->manifest_url();
  server->publish(test::make_manifest("1.4.0", "0.1.9"));
  test::BridgeDriver driver({{"VANTOR_QUELL_DATA_DIR", data.path().string()},
                             {"HOME", home.path().string()},
                             {"VANTOR_QUELL_MANIFEST_URL", manifest_url}});

  const auto check = driver.call("check_for_updates");
  ASSERT_TRUE(check.ok) << check.value;
  EXPECT_EQ(check.value, R"({"launcher_update_available":false,"client_update_available":true,)"
                         R"("target_launcher_version":"0.1.9","target_client_version":"1.4.0"})");

  const auto status = driver.call("get_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(member(status.value, "manifest_version"), "1.4.0");
  EXPECT_EQ(member(status.value, "installed_client_version"), "null");
  EXPECT_EQ(member(status.value, "generated_at"), "2026-12-14T13:20:41Z");
  const std::string last_check = member(status.value, "last_check");
  EXPECT_TRUE(std::regex_match(last_check, RFC3339)) << last_check;

  const auto lines = log_lines(data.path());
  // A successful check writes exactly one line; the failed checks below must add none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "launcher=0.1.9 build=0.1.9 manifest=Some(\"1.4.0\") installed_client=None last_check=Some(\"" +
                last_check +
                "\") generated=Some(\"2026-12-14T13:20:41Z\") launcher_update=false client_update=true "
                "target_launcher=Some(\"0.1.9\") target_client=Some(\"1.4.0\")");

  // A verified manifest without this platform's client changes nothing, even with a newer launcher.
  manifest::Manifest foreign = test::make_manifest("2.0.0", "0.2.0");
  foreign.client.platforms.clear();
  // The single remaining platform copies the default payload, so only the platform key differs
  // from a valid release.
  foreign.client.platforms["linux-x86_64"] =
      test::make_manifest().client.platforms.at(std::string(product::PLATFORM_KEY));
  server->publish(foreign);
  const auto no_payload = driver.call("check_for_updates");
  EXPECT_EQ(no_payload.value, "manifest has no client payload for platform 'windows-x86_64'");
  // The whole status string must match, including last_check, so a failed check leaves even the
  // check time unchanged.
  EXPECT_EQ(driver.call("get_status").value, status.value);

  // With the server gone the check fails and the first check's results stay.
  server.reset();
  const auto offline = driver.call("check_for_updates");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.value, "manifest fetch failed: error sending request for url (" + manifest_url +
                               "): connection refused");
  EXPECT_EQ(driver.call("get_status").value, status.value);
  EXPECT_EQ(log_lines(data.path()).size(), 1u);
}

// The cache, looked at directly.
class ManifestCache : public ::testing::Test {
 protected:
  // data_ is declared before data_env_, so its path exists when the environment variable is set
  // from it.
  ManifestCache()
      : data_env_(product::ENV_DATA_DIR, data_.path().string()),
        url_env_(product::ENV_MANIFEST_URL, std::nullopt) {
    state_.manifest_url = server_.manifest_url();
    server_.publish(test::make_manifest("1.4.0"));
  }

  std::optional<std::string> cached_client_version() {
    auto cached = state_.manifest.lock();
    // Gives nullopt while nothing is cached.
    return *cached ? std::optional<std::string>((*cached)->client.version) : std::nullopt;
  }

  // The exception leaves the block while the guard is still held; PoisonedLocks relies on this to
  // find the lock poisoned afterwards.
  template <class T>
  static void poison(runtime::PoisonMutex<T>& mutex) {
    try {
      auto guard = mutex.lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  test::TempDir data_;
  test::ScopedEnv data_env_;
  test::ScopedEnv url_env_;
  test::ReleaseServer server_;
  state::AppState state_;
};

TEST_F(ManifestCache, FetchedOnceThenServedWithoutTheNetwork) {
  auto first = update::cached_or_fetch_manifest(state_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->client.version, "1.4.0");
  // One fetch counts two requests at this server, so 2 here and 4 after the check below.
  EXPECT_EQ(server_.request_count(), 2u);

  // Only a check replaces the cached manifest; afterwards the cache answers without a request.
  server_.publish(test::make_manifest("1.5.0"));
  // A newer published manifest is not seen until something refetches; the cache still answers
  // 1.4.0.
  EXPECT_EQ(update::cached_or_fetch_manifest(state_)->client.version, "1.4.0");
  ASSERT_TRUE(update::check_for_updates(state_).ok());
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(update::cached_or_fetch_manifest(state_)->client.version, "1.5.0");
  // The count stays at 4: the cache served 1.5.0 without a request.
  EXPECT_EQ(server_.request_count(), 4u);
}

TEST_F(ManifestCache, FailedChecksKeepTheCachedManifest) {
  ASSERT_TRUE(update::check_for_updates(state_).ok());
  manifest::Manifest foreign = test::make_manifest("2.0.0");
  foreign.client.platforms.clear();
  server_.publish(foreign);
  EXPECT_FALSE(update::check_for_updates(state_).ok());
  EXPECT_EQ(cached_client_version(), "1.4.0");
  test::Fault unavailable;
  unavailable.status = 503;
  // From here the server answers 503, so the check fails at fetch rather than at verification.
  server_.set_fault("", unavailable);
  EXPECT_FALSE(update::check_for_updates(state_).ok());
  EXPECT_EQ(cached_client_version(), "1.4.0");
}

TEST_F(ManifestCache, FailedFetchLeavesTheCacheEmpty) {
  test::Fault gone;
  gone.status = 404;
  server_.set_fault("", gone);
  EXPECT_FALSE(update::cached_or_fetch_manifest(state_).ok());
  // A failed first fetch stores nothing, so the cache stays empty.
  EXPECT_EQ(cached_client_version(), std::nullopt);
}

// A signed manifest is read in one pass: a fault of a member before a fault of syntax is the one
// reported (the mirror cases are in the manifest's unit tests), and the cached manifest stays.
TEST_F(ManifestCache, SignedManifestReportsTheFirstViolationInItsText) {
  ASSERT_TRUE(update::check_for_updates(state_).ok());
  // Each text has a member fault before its trailing syntax fault. Case one: the string "1" closes
  // at column 21. Case two: the closing brace at column 73 is where the missing client is noticed.
  // Case three: the second "product" ends at column 24.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema_version":"1"} x)", R"(invalid type: string "1", expected u32 at line 1 column 21)"},
      {R"({"schema_version":1,"product":"p","generated_at":"g","launcher":["1",{}]} x)",
       "missing field `client` at line 1 column 73"},
      {R"({"product":"a","product":"b", )", "duplicate field `product` at line 1 column 24"},
  };
  for (const auto& [text, error] : cases) {
    server_.publish(text);
    EXPECT_EQ(update::check_for_updates(state_).error(), "manifest parse failed: " + error) << text;
  }
  EXPECT_EQ(cached_client_version(), "1.4.0");
}

TEST_F(ManifestCache, PoisonedLocks) {
  const std::string poisoned = "internal state lock poisoned";
  // Only the status lock is poisoned; the manifest lock still works.
  poison(state_.status);
  // The manifest is stored before the status lock is found poisoned; the status is left alone.
  EXPECT_EQ(update::check_for_updates(state_).error(), poisoned);
  EXPECT_EQ(cached_client_version(), "1.4.0");
  EXPECT_EQ(state_.status.lock()->manifest_version, std::nullopt);

  // A fresh state whose manifest lock alone is poisoned: both the check and the cached fetch fail,
  // and the status is not touched.
  state::AppState other;
  other.manifest_url = server_.manifest_url();
  poison(other.manifest);
  EXPECT_EQ(update::check_for_updates(other).error(), poisoned);
  EXPECT_EQ(update::cached_or_fetch_manifest(other).error(), poisoned);
  EXPECT_EQ(other.status.lock()->manifest_version, std::nullopt);
}

}  // namespace
}  // namespace vq
