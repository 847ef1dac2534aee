#pragma once
// Fetching and verifying the manifest, the update check and the manifest cache.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"
#include "lib/result.hpp"
#include "manifest/manifest.hpp"
#include "platform/http/http.hpp"

namespace vq {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 16384;

Result<std::string> fetch_capped(const http::Client& client, const std::string& url, std::string_view label,
                                 std::uint64_t cap);
// The manifest from VANTOR_QUELL_MANIFEST_URL or `default_url`, verified, read and validated.
Result<Manifest> fetch_manifest(const std::string& default_url);
// Verifies a minisign signature file over `message` with the Base64 public key.
Status verify_minisign(std::string_view public_key_b64, std::string_view signature_text, std::string_view message);

// Command: the UpdateCheck as compact JSON.
Result<std::string> check_for_updates(AppState& state);
Result<Manifest> cached_or_fetch_manifest(AppState& state);
Result<const ClientPayload*> client_payload(const Manifest& manifest);
std::string update_check_json(const UpdateCheck& check);
// "2026-12-14T13:20:41.123456700+00:00": a fraction only when not zero, with 3, 6 or 9 digits.
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);
std::string rfc3339_now();

}  // namespace vq
