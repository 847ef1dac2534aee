// The partial file of a download: opened for a fresh start or a resume, and written behind the transfer.

#include "download/partial_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "platform/runtime/runtime.hpp"

namespace vq::download {

// With append false, O_CREAT and O_TRUNC empty any earlier file for a fresh start. With append
// true the file is neither created nor truncated, so a resume finds its bytes still there.
Result<UniqueFd> open_partial(const Folder& downloads, const std::string& name, bool append) {
  // Writes always go to the end, while the digest reads the same file by position.
  const int flags = O_RDWR | O_APPEND | (append ? 0 : O_CREAT | O_TRUNC);
  auto opened = runtime::blocking<Result<UniqueFd>>([&] { return downloads.open_file(name, flags); });
  if (!opened) return opened.failure();
  if (append) return with_context(std::move(*opened), "open partial");
  return with_context(std::move(*opened), "create partial");
}

struct PartialFile::Job {
  std::atomic<bool> done{false};
  int error = 0;  // written before `done` is set
  std::mutex mutex;
  std::condition_variable finished;
};

PartialFile::PartialFile(UniqueFd fd, FileDigest& digest) : fd_(std::move(fd)), digest_(digest) {
  // Gathering stops only once a chunk has pushed filling_ to or past GATHER_LIMIT, so a buffer can
  // overshoot; reserving 1048576 + 65536 bytes covers chunks up to 64 KiB without reallocating.
  filling_.reserve(GATHER_LIMIT + 65536);
  spare_.reserve(GATHER_LIMIT + 65536);
}

PartialFile::~PartialFile() {
  // The job keeps the raw descriptor number and a pointer into spare_, so it has to finish before
  // fd_ closes and spare_ is freed.
  hand_off();
  wait();
}

Status PartialFile::write(std::string_view chunk) {
  if (!failed_) {
    filling_.insert(filling_.end(), chunk.begin(), chunk.end());
    // With a write in flight and 900 KiB gathered, a 64 KiB chunk gives 964 KiB and returns at
    // once; the next one reaches 1028 KiB and waits in hand_off.
    if (busy() && filling_.size() < GATHER_LIMIT) return {};
    hand_off();
  }
  // After a failure, chunks are dropped and every call reports the same error.
  if (failed_) return with_context(os_failure(failed_), "write partial");
  return {};
}

Status PartialFile::flush() {
  hand_off();
  wait();
  if (failed_) return with_context(os_failure(failed_), "write partial");
  return {};
}

bool PartialFile::busy() const {
  return job_ && !job_->done.load(std::memory_order_acquire);
}

void PartialFile::wait() {
  if (!job_) return;
  {
    std::unique_lock lock(job_->mutex);
    // done is stored under the mutex, so the notify cannot slip in between the predicate check and
    // the sleep.
    job_->finished.wait(lock, [&] { return job_->done.load(std::memory_order_acquire); });
  }
  if (job_->error && !failed_) failed_ = job_->error;
  job_.reset();
}

void PartialFile::hand_off() {
  wait();
  if (failed_ || filling_.empty()) return;
  // After the swap spare_ holds the gathered bytes, and the job reads them through a captured
  // pointer; spare_ stays untouched until wait() returns.
  std::swap(filling_, spare_);
  filling_.clear();
  job_ = std::make_shared<Job>();
  runtime::submit_blocking(
      [job = job_, fd = fd_.get(), &digest = digest_, data = spare_.data(), size = spare_.size()] {
        job->error = write_all(fd, std::string_view(data, size)).error_number();
        // The digest is only told about bytes that reached the file.
        if (!job->error) digest.grow(size);
        {
          std::lock_guard lock(job->mutex);
          job->done.store(true, std::memory_order_release);
        }
        job->finished.notify_one();
      });
}

}  // namespace vq::download
