// The update check, the manifest cache and the client payload of this platform.

#include "update/check.hpp"

#include <fmt/format.h>

#include "install/record.hpp"
#include "manifest/clock.hpp"
#include "manifest/fetch.hpp"
#include "platform/json/json.hpp"
#include "product/constants.hpp"

namespace vq::update {
namespace {

constexpr std::string_view LOCK_POISONED = "internal state lock poisoned";

}  // namespace

Result<const manifest::ClientPayload*> client_payload(const manifest::Manifest& manifest) {
  const auto it = manifest.client.platforms.find(std::string(product::PLATFORM_KEY));
  if (it == manifest.client.platforms.end()) {
    return fail(fmt::format("manifest has no client payload for platform '{}'", product::PLATFORM_KEY));
  }
  return &it->second;
}

std::string update_check_json(const manifest::UpdateCheck& check) {
  return json::write(json::object({
      {"launcher_update_available", json::boolean(check.launcher_update_available)},
      {"client_update_available", json::boolean(check.client_update_available)},
      {"target_launcher_version", json::optional_string(check.target_launcher_version)},
      {"target_client_version", json::optional_string(check.target_client_version)},
  }));
}

Result<std::string> check_for_updates(state::AppState& state) {
  // Every check fetches and verifies anew; the cache is only written here, never read.
  auto manifest = manifest::fetch_manifest(state.manifest_url);
  if (!manifest) return manifest.failure();
  if (auto payload = client_payload(*manifest); !payload) return payload.failure();

  const bool launcher_update =
      manifest::is_newer_version(manifest->launcher.version, std::string(product::LAUNCHER_VERSION));
  const std::optional<std::string> installed = install::read_installed_version();
  const bool client_update = manifest::is_newer_version(manifest->client.version, installed);

  // Each lock is held only to copy values in, and never both at once.
  {
    auto cached = state.manifest.lock();
    if (cached.poisoned()) return fail(std::string(LOCK_POISONED));
    *cached = *manifest;
  }
  {
    auto status = state.status.lock();
    if (status.poisoned()) return fail(std::string(LOCK_POISONED));
    status->manifest_version = manifest->client.version;
    status->installed_client_version = installed;
    status->last_check = manifest::rfc3339_now();
    status->generated_at = manifest->generated_at;
    status->launcher_version = std::string(product::LAUNCHER_VERSION);
  }

  const manifest::UpdateCheck check{launcher_update, client_update, manifest->launcher.version,
                                    manifest->client.version};
  append_status_log(state, check);
  return update_check_json(check);
}

Result<manifest::Manifest> cached_or_fetch_manifest(state::AppState& state) {
  {
    auto cached = state.manifest.lock();
    if (cached.poisoned()) return fail(std::string(LOCK_POISONED));
    if (cached->has_value()) return **cached;
  }
  // The lock is not held across the network; another task may store a manifest meanwhile, and
  // this one's replaces it.
  auto fetched = manifest::fetch_manifest(state.manifest_url);
  if (!fetched) return fetched.failure();
  {
    auto cached = state.manifest.lock();
    if (cached.poisoned()) return fail(std::string(LOCK_POISONED));
    *cached = *fetched;
  }
  return fetched;
}

}  // namespace vq::update
