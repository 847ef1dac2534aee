// The payload download with its retries, its progress events and its digest and size checks.

#include "download/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "download/file_digest.hpp"
#include "download/partial_file.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/runtime/runtime.hpp"
#include "product/constants.hpp"
#include "product/data_dir.hpp"

namespace vq::download {
namespace fs = std::filesystem;
namespace {

// The length of the open file; the file it measures is the one that was written or hashed, whatever
// its name holds by now.
Result<std::uint64_t> length_of(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return last_os_failure();
  return static_cast<std::uint64_t>(st.st_size);
}

Failure size_mismatch(std::uint64_t got, std::uint64_t expected) {
  return fail(fmt::format("payload size mismatch (got {}, expected {})", got, expected));
}

struct Target {
  command::AppHandle& app;
  const std::string& url;
  const Folder& downloads;
  const std::string& partial;  // a name in `downloads`
  std::uint64_t size;
  const std::string& sha256;  // lower case
  std::string_view event;

  void emit(std::uint64_t done, std::uint64_t total) const {
    (void)emit_progress(app, event, DownloadProgress{progress_percent(done, total), done, total});
  }

  // The length of the partial file, or 0 when its metadata cannot be read.
  std::uint64_t partial_length() const {
    auto st = runtime::blocking<Result<struct stat>>([&] { return downloads.stat(partial); });
    return st && *st ? static_cast<std::uint64_t>((*st)->st_size) : 0;
  }

  // Clean-up: a file that cannot be removed is left alone.
  void remove_partial() const {
    (void)runtime::blocking<void>([&] { (void)downloads.remove_file(partial); });
  }
};

// One attempt: resume or start the partial file, receive the body, verify the result.
class Attempt {
 public:
  Attempt(const http::Client& client, const Target& target) : client_(client), target_(target) {}

  // `start_over` is set when the attempt removed a partial file that can never be resumed, so that
  // the next attempt is worth making whatever the failure says.
  Result<UniqueFd> run(bool& start_over) {
    const std::uint64_t existing = target_.partial_length();
    if (auto verified = already_complete(existing)) return std::move(*verified);
    offset_ = resume_offset(existing);
    const Status sent = client_.send(
        request(), [&](const http::Head& head) { return on_head(head); },
        [&](std::string_view chunk) { return on_chunk(chunk); });
    start_over = start_over_;
    if (cut_short_) {
      file_.reset();
      target_.remove_partial();
    }
    if (failure_) return *failure_;
    if (!sent) {
      return head_seen_ ? with_context(sent.failure(), "download stream")
                        : with_context(sent.failure(), "download failed");
    }
    return verify();
  }

 private:
  // A partial file of the expected size from an earlier run needs no request when its digest is right;
  // with another digest it goes.
  std::optional<Result<UniqueFd>> already_complete(std::uint64_t existing) const {
    if (existing != target_.size || target_.size == 0) return std::nullopt;
    auto opened = runtime::blocking<Result<UniqueFd>>(
        [&] { return target_.downloads.open_file(target_.partial, O_RDONLY); });
    if (!opened) return opened.failure();
    if (!*opened) return with_context(opened->failure(), "open for hash");
    auto copy = with_context((*opened)->duplicate(), "open for hash");
    if (!copy) return copy.failure();
    auto digest = FileDigest(std::move(**opened)).finish();
    if (!digest) return digest.failure();
    // The file hashed is the one measured and handed on, whatever its name holds by now.
    const auto length = length_of(*copy);
    if (*digest == target_.sha256 && length && *length == target_.size) {
      target_.emit(target_.size, target_.size);
      return std::move(*copy);
    }
    target_.remove_partial();
    return std::nullopt;
  }

  // What is on disk is resumed while it is shorter than the payload; anything else starts from 0.
  std::uint64_t resume_offset(std::uint64_t existing) const {
    const std::uint64_t offset = existing < target_.size ? existing : 0;
    if (offset == 0) target_.remove_partial();
    return offset;
  }

  http::Request request() const {
    http::Request request;
    request.url = target_.url;
    if (offset_ > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset_)});
    return request;
  }

  http::Next on_head(const http::Head& head) {
    head_seen_ = true;
    settle_range(head.status);
    if (auto refused = refusal(head)) {
      failure_ = std::move(*refused);
      return http::Next::Stop;
    }
    if (auto opened = start_writing(); !opened) {
      failure_ = opened.failure();
      return http::Next::Stop;
    }
    return http::Next::Continue;
  }

  // What the server made of the range asked for.
  void settle_range(int status) {
    if (offset_ == 0) return;
    if (status == 200) {
      // The server ignored the range: the body is the whole payload.
      target_.remove_partial();
      offset_ = 0;
    } else if (status == 416) {
      // The server holds no bytes past the partial file: it belongs to another payload, and keeping it
      // would fail every later attempt the same way.
      target_.remove_partial();
      start_over_ = true;
    }
  }

  // A head whose body cannot be the payload.
  std::optional<Failure> refusal(const http::Head& head) const {
    if (head.status < 200 || head.status > 299) {
      return fail(fmt::format("download failed: HTTP {} {}", head.status, http::reason_phrase(head.status)));
    }
    // A body announced longer than what is left of the payload cannot be it: nothing of it is written,
    // and the partial file it would have completed goes too.
    if (head.content_length && *head.content_length > target_.size - offset_) {
      target_.remove_partial();
      return size_mismatch(offset_ + *head.content_length, target_.size);
    }
    return std::nullopt;
  }

  // Opens the partial file at the offset, with a digest that starts with the bytes already in it. The
  // digest reads, and the verification measures, the file this descriptor writes.
  Status start_writing() {
    auto fd = open_partial(target_.downloads, target_.partial, offset_ > 0);
    if (!fd) return fd.failure();
    auto for_digest = with_context(fd->duplicate(), "open for hash");
    if (!for_digest) return for_digest.failure();
    auto written = with_context(fd->duplicate(), "open partial");
    if (!written) return written.failure();
    // A file still open would announce its writes to the digest replaced here. Should the digest or
    // the file fail to come up, the descriptors' owners close them.
    file_.reset();
    digest_.emplace(std::move(*for_digest), offset_);
    file_.emplace(std::move(*fd), *digest_);
    written_ = std::move(*written);
    done_ = offset_;
    return {};
  }

  http::Next on_chunk(std::string_view chunk) {
    if (auto written = file_->write(chunk); !written) {
      failure_ = written.failure();
      return http::Next::Stop;
    }
    done_ += chunk.size();
    target_.emit(done_, target_.size);
    // Past the expected size the body cannot be the payload any more: a server that sends without end
    // must not fill the disk.
    if (done_ <= target_.size) return http::Next::Continue;
    failure_ = size_mismatch(done_, target_.size);
    cut_short_ = true;
    return http::Next::Stop;
  }

  // The body is complete: the digest first, then the length, both of the file that was written.
  Result<UniqueFd> verify() {
    if (!file_) return fail("download failed: no response");
    if (auto flushed = file_->flush(); !flushed) return flushed.failure();
    file_.reset();
    auto got = digest_->finish();
    if (!got) return got.failure();
    if (*got != target_.sha256) {
      target_.remove_partial();
      return fail(fmt::format("payload integrity check failed (got {}, expected {})", *got, target_.sha256));
    }
    const auto length = with_context(length_of(written_), "read partial");
    if (!length) return length.failure();
    if (*length != target_.size) {
      target_.remove_partial();
      return size_mismatch(*length, target_.size);
    }
    target_.emit(*length, *length);
    return std::move(written_);
  }

  const http::Client& client_;
  const Target& target_;
  std::uint64_t offset_ = 0;
  std::uint64_t done_ = 0;
  bool head_seen_ = false;
  bool start_over_ = false;
  bool cut_short_ = false;
  std::optional<Failure> failure_;
  // Declared before the file, which announces its writes to it until it closes.
  std::optional<FileDigest> digest_;
  std::optional<PartialFile> file_;
  UniqueFd written_;  // the file that file_ writes, kept open to be verified and handed on
};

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

Status emit_progress(command::AppHandle& app, std::string_view event, const DownloadProgress& progress) {
  return app.emit(event, progress_json(progress));
}

void emit_download_progress(command::AppHandle& app, const DownloadProgress& progress) {
  (void)emit_progress(app, DOWNLOAD_EVENT, progress);
}

std::string partial_name(std::string_view final_name) {
  return std::string(final_name) + ".partial";
}

Result<Folder> downloads_dir(const Folder& data) {
  if (auto made = with_context(data.make_folders(product::DOWNLOADS_FOLDER), "create downloads dir"); !made) {
    return made.failure();
  }
  return with_context(data.open_folder(product::DOWNLOADS_FOLDER), "create downloads dir");
}

Result<std::string> sha256_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return with_context(last_os_failure(), "open for hash");
  return FileDigest(std::move(file)).finish();
}

Result<FileId> finalize_download(const Folder& downloads, const std::string& partial,
                                 const std::string& final_name, const UniqueFd& verified) {
  const auto mine = file_id(verified);
  if (!mine) return mine;
  if (auto renamed = downloads.rename(partial, downloads, final_name); !renamed) return renamed.failure();
  if (const auto there = downloads.stat(final_name); there && file_id(*there) == *mine) return mine;
  (void)downloads.remove_file(final_name);
  return fail(fmt::format("{} is not the file that was verified", (downloads / final_name).string()));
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

Result<UniqueFd> download_payload(command::AppHandle& app, const std::string& url, const Folder& downloads,
                                  const std::string& partial, std::uint64_t expected_size,
                                  std::string_view expected_sha256, std::string_view event) {
  const std::string expected = ascii_lower(expected_sha256);
  auto client = http::Client::build(http::ClientOptions{
      .user_agent = std::string(product::USER_AGENT),
      .connect_timeout = DOWNLOAD_CONNECT_TIMEOUT,
      .total_timeout = DOWNLOAD_TIMEOUT,
      .receive_buffer = DOWNLOAD_RECEIVE_BUFFER,
  });
  if (!client) return with_context(client.failure(), "http client");

  const Target target{app, url, downloads, partial, expected_size, expected, event};
  for (int n = 1;; ++n) {
    bool start_over = false;
    Result<UniqueFd> result = Attempt(*client, target).run(start_over);
    if (result || n >= MAX_DOWNLOAD_ATTEMPTS || !(start_over || is_transient_error(result.error()))) {
      return result;
    }
    runtime::sleep_for(retry_delay(n));
  }
}

}  // namespace vq::download
