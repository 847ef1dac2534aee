// The SHA-256 of a download, read on a thread of its own behind the writes.

#include "download/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "download/download.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"

namespace vq::download {

FileDigest::FileDigest(UniqueFd file, std::uint64_t available) : shared_(std::make_shared<Shared>()) {
  shared_->available = available;
  shared_->file = std::move(file);
  // The reader has a thread of its own rather than one of the pool's: it waits for writes that pool
  // jobs make, and would keep them waiting behind it on a pool that has a single thread. When no thread
  // can be started, following the writes here would wait for this very thread: finish() then reads the
  // file, once the writes are done.
  if (!runtime::start_thread([shared = shared_] { follow(*shared); })) {
    shared_->left_to_finish = true;
  }
}

FileDigest::~FileDigest() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = shared_->abandoned = true;
  }
  shared_->changed.notify_all();
}

void FileDigest::grow(std::uint64_t bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->available += bytes;
  }
  shared_->changed.notify_all();
}

Result<std::string> FileDigest::finish() {
  {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    if (!shared_->left_to_finish) {
      shared_->changed.notify_all();
      shared_->changed.wait(lock, [&] { return shared_->result.has_value(); });
      return *shared_->result;
    }
  }
  follow(*shared_);
  return *shared_->result;
}

void FileDigest::follow(Shared& shared) {
  Result<std::string> result = fail("task panicked");
  try {
    result = read_along(shared);
  } catch (const std::exception& e) {
    result = fail(std::string("task panicked: ") + e.what());
  } catch (...) {
  }
  // Closed before the result is told: a finished download may be started as a program at once, which
  // the system refuses while any descriptor has the file open for writing, this one included.
  (void)shared.file.close();
  {
    std::lock_guard lock(shared.mutex);
    shared.result = std::move(result);
  }
  shared.changed.notify_all();
}

Result<std::string> FileDigest::read_along(Shared& shared) {
  const int fd = shared.file.get();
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
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), available - at));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n == 0) break;  // the file is shorter than it was said to be: the digest tells
    if (n < 0) {
      if (errno == EINTR) continue;
      return with_context(last_os_failure(), "read for hash");
    }
    state.update(buffer.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return crypto::to_hex(state.finish());
}

}  // namespace vq::download
