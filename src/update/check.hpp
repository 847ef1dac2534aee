#pragma once
// The update check, the manifest cache and the client payload of this platform.

#include <string>

#include "base/result.hpp"
#include "manifest/manifest.hpp"
#include "state/app_state.hpp"

namespace vq {

// Command: the UpdateCheck as compact JSON.
Result<std::string> check_for_updates(AppState& state);
Result<Manifest> cached_or_fetch_manifest(AppState& state);
Result<const ClientPayload*> client_payload(const Manifest& manifest);
std::string update_check_json(const UpdateCheck& check);

}  // namespace vq
