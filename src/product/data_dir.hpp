#pragma once
// The data folder: every file the program keeps lives in it.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vq::product {

// VANTOR_QUELL_DATA_DIR (trimmed, when set, valid text and not empty), else the user's local
// application-data folder plus "VantorQuell"; created with all parents on every call.
// Failures: "could not resolve local data directory", "create app data dir: {}".
Result<std::filesystem::path> data_dir();

// The folder of downloaded payloads inside the data folder.
inline constexpr std::string_view DOWNLOADS_FOLDER = "downloads";

}  // namespace vq::product
