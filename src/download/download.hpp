#pragma once
// Payload downloads, progress events and file hashing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"
#include "platform/command/command.hpp"

namespace vq::download {

struct DownloadProgress {
  std::uint8_t percent = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  bool operator==(const DownloadProgress&) const = default;
};

inline constexpr std::string_view DOWNLOAD_EVENT = "download-progress";
inline constexpr std::string_view LAUNCHER_UPDATE_EVENT = "launcher-update-progress";

inline constexpr std::size_t HASH_BLOCK_SIZE = 262144;

inline constexpr int MAX_DOWNLOAD_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds RETRY_BASE_DELAY{250};
inline constexpr std::chrono::milliseconds RETRY_MAX_DELAY{8000};
inline constexpr std::chrono::seconds DOWNLOAD_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};
// A large receive buffer cuts the number of socket reads; the client still hands over small chunks.
inline constexpr std::size_t DOWNLOAD_RECEIVE_BUFFER = 1048576;
inline constexpr std::array<std::string_view, 6> TRANSIENT_ERROR_WORDS = {
    "timeout", "connection", "reset", "temporarily", "stream error", "broken pipe"};

// {"percent":P,"bytes_done":D,"bytes_total":T}, compact, members in this order.
std::string progress_json(const DownloadProgress& progress);
// The share of `total` that `done` covers, rounded down and never above 100; 0 when `total` is 0 or
// the product would not fit in 64 bits.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);
// Hands the event to the shell and returns at once; callers ignore the failure.
Status emit_progress(command::AppHandle& app, std::string_view event, const DownloadProgress& progress);
void emit_download_progress(command::AppHandle& app, const DownloadProgress& progress);
// The name a download has until it is verified: the payload's final name plus ".partial".
std::string partial_name(std::string_view final_name);

// The downloads folder of the held data folder, made when missing and held; "create downloads dir: {}".
Result<Folder> downloads_dir(const Folder& data);
// 64 lower-case hex characters; "open for hash: {}", "read for hash: {}". Runs on the blocking pool.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Gives the verified file, open as `verified`, the final name `final_name` in `downloads`, replacing a
// file of that name. Should another file have taken the partial name since the check, the rename moves
// that file instead: it is removed again and the failure says so, so that only a verified file ever
// bears a payload's final name. Rename failures are the system's. Answers which file bears it.
Result<FileId> finalize_download(const Folder& downloads, const std::string& partial,
                                 const std::string& final_name, const UniqueFd& verified);

// Whether a failure text names a cause worth another attempt (ASCII case ignored).
bool is_transient_error(std::string_view text);
// The pause after failed attempt `attempt` (1-based): 250 ms doubled per attempt, at most 8 s.
std::chrono::milliseconds retry_delay(int attempt);
// Fetches `url` into the file `partial` of the held folder `downloads` until it holds exactly
// `expected_size` bytes with `expected_sha256`, resuming what an earlier attempt or run left there; up
// to five attempts. Emits `event` after every chunk written. Answers the verified file, open: its
// digest and its size were checked on this descriptor, so the caller uses it rather than any name for
// what was verified. The descriptor may be open for writing, so it must be closed before the file is
// started as a program.
Result<UniqueFd> download_payload(command::AppHandle& app, const std::string& url, const Folder& downloads,
                                  const std::string& partial, std::uint64_t expected_size,
                                  std::string_view expected_sha256, std::string_view event);

}  // namespace vq::download
