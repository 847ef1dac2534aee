#pragma once
// The data folder: every file the program keeps lives in it.

#include <filesystem>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::product {

// VANTOR_QUELL_DATA_DIR (trimmed, when set, valid text and not empty), else the user's local
// application-data folder plus "VantorQuell"; created with all parents on every call.
// Failures: "could not resolve local data directory", "create app data dir: {}".
Result<std::filesystem::path> data_dir();

// The folder of downloaded payloads inside the data folder.
inline constexpr std::string_view DOWNLOADS_FOLDER = "downloads";

// The updates of one data folder take turns across processes through a lock on the folder itself, so
// that two launchers never share a partial file, an archive or an installation's folders. Waits for
// another holder when `wait`; unheld at once otherwise. A data folder that cannot be had fails with
// data_dir's text, one that cannot be locked with "lock data dir {folder}: {system message}".
Result<FolderLock> take_update_lock(bool wait);

}  // namespace vq::product
