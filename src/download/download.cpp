#include "download/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"
#include "product/data_dir.hpp"

namespace vq {
namespace fs = std::filesystem;
namespace {

// Runs fallible file work on the blocking pool and passes its own result on.
template <class T>
Result<T> on_pool(std::function<Result<T>()> work) {
  auto outer = runtime::blocking<Result<T>>(std::move(work));
  if (!outer) return outer.failure();
  return std::move(*outer);
}

// The length of the file, or 0 when its metadata cannot be read.
std::uint64_t file_length(const fs::path& path) {
  auto length = runtime::blocking<std::uint64_t>([&]() -> std::uint64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  });
  return length ? *length : 0;
}

// Clean-up: a file that cannot be removed is left alone.
void remove_quietly(const fs::path& path) {
  (void)runtime::blocking<void>([&] { ::unlink(path.c_str()); });
}

// With `append` false, the partial file's folders and a fresh (truncated) file; otherwise the existing
// file, opened at its end. The descriptor is not passed on to programs started later: a program file
// still open for writing in a child could not be started itself.
Result<int> open_partial(const fs::path& partial, bool append) {
  return on_pool<int>([&]() -> Result<int> {
    if (append) {
      const int fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return fail(fmt::format("open partial: {}", last_os_error_text()));
      return fd;
    }
    if (partial.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(partial.parent_path(), ec);
      if (ec) return fail(fmt::format("create download dir: {}", os_error_text(ec)));
    }
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("create partial: {}", last_os_error_text()));
    return fd;
  });
}

// The open partial file. Each chunk is handed to the blocking pool to be written, with one write in
// flight at a time: chunks that arrive while a write is in flight are gathered and go together in the
// next one, so the receiving thread does not wait on the disk, a fast transfer is written in large
// pieces, and a slow one reaches the disk chunk by chunk. Gathering stops at 1 MiB; the next chunk then
// waits for the write in flight. A failed write is reported, as a write, by the next write or by the
// flush.
// Whatever was taken is written before the file closes, so a failed transfer keeps every byte it
// received for the next attempt.
class PartialFile {
 public:
  static constexpr std::size_t kGatherLimit = 1048576;

  explicit PartialFile(int fd) : fd_(fd) {
    filling_.reserve(kGatherLimit + 65536);
    spare_.reserve(kGatherLimit + 65536);
  }
  ~PartialFile() {
    hand_off();
    wait();
    ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  Status write(std::string_view chunk) {
    if (!failed_) {
      filling_.insert(filling_.end(), chunk.begin(), chunk.end());
      if (busy() && filling_.size() < kGatherLimit) return {};
      hand_off();
    }
    if (failed_) return fail(fmt::format("write partial: {}", os_error_text(failed_)));
    return {};
  }

  // Every failure here is one of a data write (the last gathered bytes are written now), so it reads
  // as the write it is, whichever chunk it came with.
  Status flush() {
    hand_off();
    wait();
    if (failed_) return fail(fmt::format("write partial: {}", os_error_text(failed_)));
    return {};
  }

 private:
  struct Job {
    std::atomic<bool> done{false};
    int error = 0;  // written before `done` is set
    std::mutex mutex;
    std::condition_variable finished;
  };

  bool busy() const { return job_ && !job_->done.load(std::memory_order_acquire); }

  // Waits for the write in flight; the first failure sticks.
  void wait() {
    if (!job_) return;
    {
      std::unique_lock lock(job_->mutex);
      job_->finished.wait(lock, [&] { return job_->done.load(std::memory_order_acquire); });
    }
    if (job_->error && !failed_) failed_ = job_->error;
    job_.reset();
  }

  // Waits for the write in flight, then starts writing what was gathered.
  void hand_off() {
    wait();
    if (failed_ || filling_.empty()) return;
    std::swap(filling_, spare_);
    filling_.clear();
    job_ = std::make_shared<Job>();
    runtime::submit_blocking([job = job_, fd = fd_, data = spare_.data(), size = spare_.size()] {
      job->error = write_all(fd, std::string_view(data, size)).value();
      {
        std::lock_guard lock(job->mutex);
        job->done.store(true, std::memory_order_release);
      }
      job->finished.notify_one();
    });
  }

  int fd_;
  int failed_ = 0;
  std::vector<char> filling_;
  std::vector<char> spare_;   // being written while job_ runs
  std::shared_ptr<Job> job_;  // the write in flight
};

struct Target {
  shell::AppHandle& app;
  const std::string& url;
  const fs::path& partial;
  std::uint64_t size;
  const std::string& sha256;  // lower case
  std::string_view event;

  void emit(std::uint64_t done, std::uint64_t total) const {
    (void)emit_progress(app, event, DownloadProgress{progress_percent(done, total), done, total});
  }
};

// One attempt: resume or start the partial file, receive the body, verify the result. `start_over`
// is set when the attempt removed a partial file that can never be resumed, so that the next attempt
// is worth making whatever the failure says.
Status attempt(const http::Client& client, const Target& target, bool& start_over) {
  const std::uint64_t existing = file_length(target.partial);

  if (existing == target.size && target.size != 0) {
    auto digest = sha256_file(target.partial);
    if (!digest) return digest.failure();
    if (*digest == target.sha256) {
      target.emit(target.size, target.size);
      return {};
    }
    remove_quietly(target.partial);
  }

  std::uint64_t offset = existing < target.size ? existing : 0;
  if (offset == 0) remove_quietly(target.partial);

  http::Request request;
  request.url = target.url;
  if (offset > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});

  std::optional<PartialFile> file;
  std::optional<Failure> failure;
  bool head_seen = false;
  std::uint64_t done = 0;
  const Status sent = client.send(
      request,
      [&](const http::Head& head) {
        head_seen = true;
        if (offset > 0 && head.status == 200) {
          // The server ignored the range: the body is the whole payload.
          remove_quietly(target.partial);
          offset = 0;
        }
        if (offset > 0 && head.status == 416) {
          // The server holds no bytes past the partial file: it belongs to another payload, and
          // keeping it would fail every later attempt the same way.
          remove_quietly(target.partial);
          start_over = true;
        }
        if (head.status < 200 || head.status > 299) {
          failure =
              fail(fmt::format("download failed: HTTP {} {}", head.status, http::reason_phrase(head.status)));
          return http::Next::Stop;
        }
        auto fd = open_partial(target.partial, offset > 0);
        if (!fd) {
          failure = fd.failure();
          return http::Next::Stop;
        }
        file.emplace(*fd);
        done = offset;
        // A body announced longer than what is left of the payload cannot be it; the verification
        // below then fails on what the file holds, without a byte of it written.
        if (head.content_length && *head.content_length > target.size - offset) return http::Next::Stop;
        return http::Next::Continue;
      },
      [&](std::string_view chunk) {
        if (auto written = file->write(chunk); !written) {
          failure = written.failure();
          return http::Next::Stop;
        }
        done += chunk.size();
        target.emit(done, target.size);
        // Past the expected size the body cannot be the payload any more: a server that sends without
        // end must not fill the disk.
        return done > target.size ? http::Next::Stop : http::Next::Continue;
      });
  if (failure) return *failure;
  if (!sent) return fail((head_seen ? "download stream: " : "download failed: ") + sent.error());

  if (file) {
    if (auto flushed = file->flush(); !flushed) return flushed;
    file.reset();
  }

  auto digest = sha256_file(target.partial);
  if (!digest) return digest.failure();
  if (*digest != target.sha256) {
    remove_quietly(target.partial);
    return fail(fmt::format("payload integrity check failed (got {}, expected {})", *digest, target.sha256));
  }
  const std::uint64_t length = file_length(target.partial);
  if (length != target.size) {
    remove_quietly(target.partial);
    return fail(fmt::format("payload size mismatch (got {}, expected {})", length, target.size));
  }
  target.emit(length, length);
  return {};
}

}  // namespace

std::string progress_json(const DownloadProgress& progress) {
  return fmt::format(R"({{"percent":{},"bytes_done":{},"bytes_total":{}}})",
                     static_cast<unsigned>(progress.percent), progress.bytes_done, progress.bytes_total);
}

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const std::uint64_t d = std::min(done, total);
  if (d > std::numeric_limits<std::uint64_t>::max() / 100) return 0;
  return static_cast<std::uint8_t>(d * 100 / total);
}

Status emit_progress(shell::AppHandle& app, std::string_view event, const DownloadProgress& progress) {
  return app.emit(event, progress_json(progress));
}

void emit_download_progress(shell::AppHandle& app, const DownloadProgress& progress) {
  (void)emit_progress(app, DOWNLOAD_EVENT, progress);
}

Result<fs::path> downloads_dir() {
  auto base = data_dir();
  if (!base) return base.failure();
  fs::path dir = *base / "downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create downloads dir: {}", os_error_text(ec)));
  return dir;
}

Result<std::string> sha256_file(const fs::path& path) {
  return on_pool<std::string>([&]() -> Result<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("open for hash: {}", last_os_error_text()));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(HASH_BLOCK_SIZE);
    crypto::Sha256 state;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("read for hash: {}", last_os_error_text()));
      }
      state.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return crypto::to_hex(state.finish());
  });
}

bool is_transient_error(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  return std::any_of(TRANSIENT_ERROR_WORDS.begin(), TRANSIENT_ERROR_WORDS.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::chrono::milliseconds retry_delay(int attempt) {
  const int doublings = std::clamp(attempt - 1, 0, 16);
  const std::chrono::milliseconds delay(RETRY_BASE_DELAY.count() << doublings);
  return std::min(delay, RETRY_MAX_DELAY);
}

Status download_payload(shell::AppHandle& app, const std::string& url, const fs::path& partial,
                        std::uint64_t expected_size, std::string_view expected_sha256,
                        std::string_view event) {
  const std::string expected = ascii_lower(expected_sha256);
  auto client = http::Client::build(http::ClientOptions{
      .user_agent = std::string(USER_AGENT),
      .connect_timeout = DOWNLOAD_CONNECT_TIMEOUT,
      .total_timeout = DOWNLOAD_TIMEOUT,
      .receive_buffer = DOWNLOAD_RECEIVE_BUFFER,
  });
  if (!client) return fail("http client: " + client.error());

  const Target target{app, url, partial, expected_size, expected, event};
  for (int n = 1;; ++n) {
    bool start_over = false;
    Status result = attempt(*client, target, start_over);
    if (result || n >= MAX_DOWNLOAD_ATTEMPTS || !(start_over || is_transient_error(result.error()))) {
      return result;
    }
    runtime::sleep_for(retry_delay(n));
  }
}

}  // namespace vq
