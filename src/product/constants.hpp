#pragma once
// The program's identity and the settings fixed when it is built.

#include <string>
#include <string_view>

namespace vq::product {

inline constexpr std::string_view LAUNCHER_VERSION = "0.1.9";
inline constexpr std::string_view PLATFORM_KEY = "windows-x86_64";
inline constexpr std::string_view USER_AGENT = "vantor-quell-launcher/0.1.9";

// Build settings (CMake cache variables VQ_RELEASE_HOST, VQ_MINT_HOST, VQ_MANIFEST_PUBLIC_KEY).
inline constexpr std::string_view MANIFEST_PUBLIC_KEY = VQ_MANIFEST_PUBLIC_KEY;
inline const std::string DEFAULT_MANIFEST_URL =
    std::string("https://") + VQ_RELEASE_HOST + "/manifest/manifest.json";
inline const std::string DEFAULT_MINT_BASE_URL = std::string("https://") + VQ_MINT_HOST;

// Environment variables that override the built-in configuration.
inline constexpr const char* ENV_DATA_DIR = "VANTOR_QUELL_DATA_DIR";
inline constexpr const char* ENV_MANIFEST_URL = "VANTOR_QUELL_MANIFEST_URL";
inline constexpr const char* ENV_MINT_URL = "VANTOR_QUELL_MINT_URL";

}  // namespace vq::product
