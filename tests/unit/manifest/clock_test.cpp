// UTC time stamps in RFC 3339 form.

#include "manifest/clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vq {
namespace {

// Each case is seconds since the Unix epoch plus nanoseconds; the offset is always written as
// +00:00, and the fraction is dropped when zero or cut to the shortest of three, six or nine
// digits that keeps every nonzero digit, so 120000000 prints ".120" and 1 prints nine digits.
TEST(Rfc3339, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string expected;
  };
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
  // The seconds are streamed on failure to name the case, though several cases share one value.
  for (const auto& c : cases) EXPECT_EQ(manifest::rfc3339_utc(c.seconds, c.nanos), c.expected) << c.seconds;
}

}  // namespace
}  // namespace vq
