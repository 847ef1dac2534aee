#pragma once
// The update check, the manifest cache and the client payload of this platform.

#include <string>

#include "base/result.hpp"
#include "manifest/manifest.hpp"
#include "state/app_state.hpp"

namespace vq::update {

// Command: the UpdateCheck as compact JSON.
Result<std::string> check_for_updates(state::AppState& state);
Result<manifest::Manifest> cached_or_fetch_manifest(state::AppState& state);
Result<const manifest::ClientPayload*> client_payload(const manifest::Manifest& manifest);
std::string update_check_json(const manifest::UpdateCheck& check);

}  // namespace vq::update
