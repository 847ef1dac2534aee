// The pieces of the update check that need no network: time stamps, the answer's JSON, the lookup.

#include "manifest/update.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

// Fraction digits shrink only to the shortest of three, six or nine that keeps the value:
// 120000000 ns gives ".120", 123456000 gives ".123456", while 123456700 and 1 keep all nine; zero
// nanoseconds gives no fraction.
TEST(Rfc3339, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string expected;
  };
  // Besides fractions, the cases reach the epoch, one second before it and the last second of year
  // 9999.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1797254441, 123456700, "2026-12-14T13:20:41.123456700+00:00"},
      {1797254441, 120000000, "2026-12-14T13:20:41.120+00:00"},
      {1797254441, 123456000, "2026-12-14T13:20:41.123456+00:00"},
      {1797254441, 1, "2026-12-14T13:20:41.000000001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},  // a leap day of a century year
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999+00:00"},
  };
  // Streaming the seconds names which case failed.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.seconds, c.nanos), c.expected) << c.seconds;
}

// Same expectations as the update namespace's check, here through the manifest header's names.
TEST(UpdateCheckJson, MembersInOrderAndEscaped) {
  EXPECT_EQ(update_check_json({false, true, "0.1.9", "1.4.0"}),
            R"({"launcher_update_available":false,"client_update_available":true,)"
            R"("target_launcher_version":"0.1.9","target_client_version":"1.4.0"})");
  EXPECT_EQ(update_check_json({true, false, std::string("1\"2\\"), std::nullopt}),
            R"({"launcher_update_available":true,"client_update_available":false,)"
            R"("target_launcher_version":"1\"2\\","target_client_version":null})");
}

// A case-only difference in the key still misses, and success yields a pointer to the map's own
// entry.
TEST(ClientPayload, OnlyTheExactPlatformKey) {
  Manifest m;
  m.client.platforms["Windows-x86_64"] = ClientPayload{"u1", "", 1, "e"};
  const std::string missing = "manifest has no client payload for platform 'windows-x86_64'";
  EXPECT_EQ(client_payload(m).error(), missing);
  m.client.platforms["windows-x86_64"] = ClientPayload{"u2", "", 2, "e"};
  auto payload = client_payload(m);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(*payload, &m.client.platforms.at("windows-x86_64"));
}

}  // namespace
}  // namespace vq
