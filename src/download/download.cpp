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
      if (auto made = os_status(create_dirs(partial.parent_path()), "create download dir"); !made)
        return made.failure();
    }
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("create partial: {}", last_os_error_text()));
    return fd;
  });
}

// The SHA-256 of a file, read on a pool thread while the file is still being written: it follows the
// writes up to the length they have reached and waits for more, so a download's digest is ready
// shortly after its last byte is written, instead of after reading the whole payload back once the
// transfer is over (about a second for every gigabyte of an update). It reads the file rather than
// taking the pieces from memory so that the transfer never waits for it and no piece has to be kept
// for it: it reads what the page cache still holds.
class FileDigest {
 public:
  // Starts reading `path` from its first byte; `available` bytes are in it now. With `available`
  // left at the maximum, the whole file is read, as it is now.
  explicit FileDigest(const fs::path& path,
                      std::uint64_t available = std::numeric_limits<std::uint64_t>::max())
      : shared_(std::make_shared<Shared>()) {
    shared_->available = available;
    runtime::submit_blocking([shared = shared_, path] { follow(*shared, path); });
  }
  // A digest that was not finished is given up: the reading stops without waiting for the rest.
  ~FileDigest() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closing = shared_->abandoned = true;
    }
    shared_->changed.notify_all();
  }
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // `bytes` more are in the file.
  void grow(std::uint64_t bytes) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->available += bytes;
    }
    shared_->changed.notify_all();
  }

  // Waits until everything made available is read; the digest in lower-case hexadecimal, or the
  // failure to read the file.
  Result<std::string> finish() {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return shared_->result.has_value(); });
    return *shared_->result;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t available = 0;
    bool closing = false;
    bool abandoned = false;
    std::optional<Result<std::string>> result;
  };

  static void follow(Shared& shared, const fs::path& path) {
    Result<std::string> result = fail("task panicked");
    try {
      result = read_along(shared, path);
    } catch (const std::exception& e) {
      result = fail(std::string("task panicked: ") + e.what());
    } catch (...) {
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.result = std::move(result);
    }
    shared.changed.notify_all();
  }

  static Result<std::string> read_along(Shared& shared, const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("open for hash: {}", last_os_error_text()));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(HASH_BLOCK_SIZE);
    crypto::Sha256 state;
    for (std::uint64_t at = 0;;) {
      std::uint64_t available;
      {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.available > at || shared.closing; });
        if (shared.abandoned) return fail("digest given up");
        available = shared.available;
      }
      if (available == at) break;  // closing, and all that was written is read
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), available - at));
      const ssize_t n = ::read(fd, buffer.data(), want);
      if (n == 0) break;  // the file is shorter than it was said to be: the digest tells
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("read for hash: {}", last_os_error_text()));
      }
      state.update(buffer.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return crypto::to_hex(state.finish());
  }

  std::shared_ptr<Shared> shared_;
};

// The open partial file. Each chunk is handed to the blocking pool to be written, with one write in
// flight at a time: chunks that arrive while a write is in flight are gathered and go together in the
// next one, so the receiving thread does not wait on the disk, a fast transfer is written in large
// pieces, and a slow one reaches the disk chunk by chunk. Gathering stops at 1 MiB; the next chunk then
// waits for the write in flight. A failed write is reported, as a write, by the next write or by the
// flush. Each piece written is announced to the payload's digest, which reads the file behind the
// writes.
// Whatever was taken is written before the file closes, so a failed transfer keeps every byte it
// received for the next attempt.
class PartialFile {
 public:
  static constexpr std::size_t kGatherLimit = 1048576;

  // `digest` follows the file's writes and must outlive this object.
  PartialFile(int fd, FileDigest& digest) : fd_(fd), digest_(digest) {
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
    runtime::submit_blocking(
        [job = job_, fd = fd_, &digest = digest_, data = spare_.data(), size = spare_.size()] {
          job->error = write_all(fd, std::string_view(data, size)).value();
          if (!job->error) digest.grow(size);
          {
            std::lock_guard lock(job->mutex);
            job->done.store(true, std::memory_order_release);
          }
          job->finished.notify_one();
        });
  }

  int fd_;
  FileDigest& digest_;
  int failed_ = 0;
  std::vector<char> filling_;
  std::vector<char> spare_;   // being written while job_ runs
  std::shared_ptr<Job> job_;  // the write in flight
};

Failure size_mismatch(std::uint64_t got, std::uint64_t expected) {
  return fail(fmt::format("payload size mismatch (got {}, expected {})", got, expected));
}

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

  // Declared before the file, which announces its writes to it until it closes.
  std::optional<FileDigest> digest;
  std::optional<PartialFile> file;
  std::optional<Failure> failure;
  bool head_seen = false;
  bool cut_short = false;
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
        // A body announced longer than what is left of the payload cannot be it: nothing of it is
        // written, and the partial file it would have completed goes too.
        if (head.content_length && *head.content_length > target.size - offset) {
          remove_quietly(target.partial);
          failure = size_mismatch(offset + *head.content_length, target.size);
          return http::Next::Stop;
        }
        auto fd = open_partial(target.partial, offset > 0);
        if (!fd) {
          failure = fd.failure();
          return http::Next::Stop;
        }
        // A resumed download's digest starts with the bytes already in the file. (A file still open
        // would announce its writes to the digest replaced here.)
        file.reset();
        digest.emplace(target.partial, offset);
        file.emplace(*fd, *digest);
        done = offset;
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
        if (done <= target.size) return http::Next::Continue;
        failure = size_mismatch(done, target.size);
        cut_short = true;
        return http::Next::Stop;
      });
  if (cut_short) {
    file.reset();
    remove_quietly(target.partial);
  }
  if (failure) return *failure;
  if (!sent) return fail((head_seen ? "download stream: " : "download failed: ") + sent.error());

  if (!file) return fail("download failed: no response");
  if (auto flushed = file->flush(); !flushed) return flushed;
  file.reset();

  auto got = digest->finish();
  if (!got) return got.failure();
  if (*got != target.sha256) {
    remove_quietly(target.partial);
    return fail(fmt::format("payload integrity check failed (got {}, expected {})", *got, target.sha256));
  }
  const std::uint64_t length = file_length(target.partial);
  if (length != target.size) {
    remove_quietly(target.partial);
    return size_mismatch(length, target.size);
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
  fs::path dir = *base / DOWNLOADS_FOLDER;
  if (auto made = os_status(create_dirs(dir), "create downloads dir"); !made) return made.failure();
  return dir;
}

Result<std::string> sha256_file(const fs::path& path) {
  return FileDigest(path).finish();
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
