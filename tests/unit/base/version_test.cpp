// Which texts are Semantic Versioning versions, their parts, and the text that refuses the others.

#include "base/version.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(SemVer, TextsParseBySemanticVersioning) {
  auto v = parse_semver("1.20.300-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  for (const char* ok : {"0.1.9", "0.0.0", "1.0.0-0", "1.0.0+001", "1.0.0-a-b.c"}) {
    EXPECT_TRUE(parse_semver(ok)) << ok;
  }
  for (const char* bad : {"", "0.1", "0.1.9.0", "01.1.9", "0.1.9-", "0.1.9+", "0.1.9-01", "0.1.9-a..b",
                          "v0.1.9", "0.1.x", " 0.1.9", "0.1.9-a_b", "99999999999999999999.0.0"}) {
    auto r = parse_semver(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), fmt::format("unexpected version `{}`", bad));
  }
}

}  // namespace
}  // namespace vq
