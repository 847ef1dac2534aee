#pragma once
// Payload downloads, progress events, file hashing and the client update command.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"
#include "lib/result.hpp"
#include "platform/shell/shell.hpp"

namespace vq {

struct DownloadProgress {
  std::uint8_t percent = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

inline constexpr std::string_view DOWNLOAD_EVENT = "download-progress";
inline constexpr std::string_view LAUNCHER_UPDATE_EVENT = "launcher-update-progress";

std::string progress_json(const DownloadProgress& progress);
Status emit_progress(shell::AppHandle& app, std::string_view event, const DownloadProgress& progress);
void emit_download_progress(shell::AppHandle& app, const DownloadProgress& progress);
// The data folder plus "downloads"; "create downloads dir: {}".
Result<std::filesystem::path> downloads_dir();
// 64 lower-case hex characters; "open for hash: {}", "read for hash: {}".
Result<std::string> sha256_file(const std::filesystem::path& path);

bool is_transient_error(std::string_view text);
Status download_payload(shell::AppHandle& app, const std::string& url, const std::filesystem::path& partial,
                        std::uint64_t expected_size, std::string_view expected_sha256, std::string_view event);

Status update_client(shell::AppHandle& app, AppState& state);
// Command: null on success.
Status download_client(shell::AppHandle& app, AppState& state);

}  // namespace vq
