// The RFC 3339 form of UTC times.

#include "manifest/clock.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vq::manifest {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves the count so it starts at 0000-03-01 instead of 1970-01-01, which puts each leap day at
  // the end of its counted year. Example: days 0 becomes 719468 and is traced below to 1970-01-01.
  days += 719468;
  // Each era is 400 years, or 146097 days; subtracting 146096 first makes the division round down
  // for dates before the shifted start. Example: 719468 / 146097 gives era 4.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Year within the era, 0 to 399, corrected for leap days. Example: doe 135080 gives yoe 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, so mp 0 is March and mp 10 and 11 are January and February. Example:
  // doy 306 gives mp 10, day 1, month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year. Example: 369 + 4 * 400 + 1 gives 1970.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Integer division truncates toward zero, so a negative time would leave a negative remainder.
  // Example: -1 gives days 0 and rest -1, which become day -1 with rest 86399, or
  // 1969-12-31T23:59:59.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rest / 3600,
                                rest / 60 % 60, rest % 60);
  if (nanoseconds != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses no digit. Example: 5000000 gives ".005",
    // while 123456700 keeps all nine.
    if (nanoseconds % 1000000 == 0) {
      out += fmt::format(".{:03}", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
      out += fmt::format(".{:06}", nanoseconds / 1000);
    } else {
      out += fmt::format(".{:09}", nanoseconds);
    }
  }
  return out + "+00:00";
}

std::string rfc3339_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Floor, not truncation, so the remaining nanoseconds stay in the range 0 to 999999999 for times
  // before 1970 too.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return rfc3339_utc(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace vq::manifest
