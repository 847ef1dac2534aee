// The pieces of the update check that need no network: the answer's JSON and the payload lookup.

#include "update/check.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

// The expected text fixes the members' order, escapes a quote and a backslash inside a version,
// and writes an absent client version as null.
TEST(UpdateCheckJson, MembersInOrderAndEscaped) {
  EXPECT_EQ(update::update_check_json({false, true, "0.1.9", "1.4.0"}),
            R"({"launcher_update_available":false,"client_update_available":true,)"
            R"("target_launcher_version":"0.1.9","target_client_version":"1.4.0"})");
  EXPECT_EQ(update::update_check_json({true, false, std::string("1\"2\\"), std::nullopt}),
            R"({"launcher_update_available":true,"client_update_available":false,)"
            R"("target_launcher_version":"1\"2\\","target_client_version":null})");
}

// Keys must match exactly, so a key that differs only in case is missed and the error names the
// key sought; the result then points at the stored entry itself.
TEST(ClientPayload, OnlyTheExactPlatformKey) {
  manifest::Manifest m;
  m.client.platforms["Windows-x86_64"] = manifest::ClientPayload{"u1", "", 1, "e"};
  const std::string missing = "manifest has no client payload for platform 'windows-x86_64'";
  EXPECT_EQ(update::client_payload(m).error(), missing);
  m.client.platforms["windows-x86_64"] = manifest::ClientPayload{"u2", "", 2, "e"};
  auto payload = update::client_payload(m);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(*payload, &m.client.platforms.at("windows-x86_64"));
}

}  // namespace
}  // namespace vq
