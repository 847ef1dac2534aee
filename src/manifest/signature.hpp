#pragma once
// Proving a minisign signature.

#include <string_view>

#include "base/result.hpp"

namespace vq::manifest {

// Verifies a minisign signature file over `message` with the Base64 public key.
Status verify_minisign(std::string_view public_key_b64, std::string_view signature_text,
                       std::string_view message);

}  // namespace vq::manifest
