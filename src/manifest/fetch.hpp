#pragma once
// Fetching the release manifest and its detached signature.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "manifest/manifest.hpp"
#include "platform/http/http.hpp"

namespace vq::manifest {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 16384;

Result<std::string> fetch_capped(const http::Client& client, const std::string& url, std::string_view label,
                                 std::uint64_t cap);
// The manifest from VANTOR_QUELL_MANIFEST_URL or `default_url`, verified, read and validated.
Result<Manifest> fetch_manifest(const std::string& default_url);

}  // namespace vq::manifest
