#pragma once
// UTC times in RFC 3339 form.

#include <cstdint>
#include <string>

namespace vq::manifest {

// "2026-12-14T13:20:41.123456700+00:00": a fraction only when not zero, with 3, 6 or 9 digits.
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);
std::string rfc3339_now();

}  // namespace vq::manifest
