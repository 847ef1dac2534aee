// Fetching the release manifest and its detached signature within their byte caps.

#include "manifest/fetch.hpp"

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "manifest/signature.hpp"
#include "platform/http/status.hpp"
#include "product/constants.hpp"

namespace vq::manifest {
namespace {

constexpr std::chrono::seconds MANIFEST_TIMEOUT{60};

std::string too_large(std::string_view label, std::uint64_t length, std::uint64_t cap) {
  return fmt::format("{} too large: {} bytes (cap {})", label, length, cap);
}

}  // namespace

Result<std::string> fetch_capped(const http::Client& client, const std::string& url, std::string_view label,
                                 std::uint64_t cap) {
  std::string body;
  bool head_seen = false;
  std::optional<std::string> refused;
  const Status sent = client.send(
      http::Request{"GET", url, {}, {}},
      [&](const http::Head& head) {
        head_seen = true;
        if (head.status >= 400 && head.status <= 599) {
          refused = fmt::format("{} fetch failed: {}", label, http::status_error_text(head.status, url));
          return http::Next::Stop;
        }
        // An announced length above the cap is refused before a single body byte is waited for.
        if (head.content_length && *head.content_length > cap) {
          refused = too_large(label, *head.content_length, cap);
          return http::Next::Stop;
        }
        if (head.content_length) body.reserve(static_cast<std::size_t>(*head.content_length));
        return http::Next::Continue;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        // A body without an announced length stops as soon as it passes the cap.
        if (body.size() > cap) {
          refused = too_large(label, body.size(), cap);
          return http::Next::Stop;
        }
        return http::Next::Continue;
      });
  if (refused) return fail(*refused);
  if (!sent) return with_context(sent.failure(), "{} {}", label, head_seen ? "body" : "fetch failed");
  return body;
}

Result<Manifest> fetch_manifest(const std::string& default_url) {
  http::ClientOptions options;
  options.user_agent = std::string(product::USER_AGENT);
  options.total_timeout = MANIFEST_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) return with_context(client.failure(), "http client");

  // The override is used exactly as given; an empty value fails the fetch rather than falling back.
  const std::string url = env_text(product::ENV_MANIFEST_URL).value_or(default_url);
  // Built from the URL text, not from wherever a redirect led.
  const std::string signature_url = fmt::format("{}.minisig", url);

  auto manifest_bytes = fetch_capped(*client, url, "manifest", MAX_MANIFEST_BYTES);
  if (!manifest_bytes) return manifest_bytes.failure();
  auto signature_bytes = fetch_capped(*client, signature_url, "manifest signature", MAX_SIGNATURE_BYTES);
  if (!signature_bytes) return signature_bytes.failure();
  if (!is_valid_utf8(*signature_bytes)) return fail("manifest signature body: not utf-8");

  if (auto verified = verify_minisign(product::MANIFEST_PUBLIC_KEY, *signature_bytes, *manifest_bytes);
      !verified) {
    return verified.failure();
  }
  auto manifest = read_manifest(*manifest_bytes);
  if (!manifest) return with_context(manifest.failure(), "manifest parse failed");
  if (auto valid = validate_manifest(*manifest); !valid) return valid.failure();
  return manifest;
}

}  // namespace vq::manifest
