#pragma once
// The SHA-256 of a file, read on a thread of its own while the file is still being written: it follows
// the writes up to the length they have reached and waits for more, so that a download's digest is
// ready shortly after its last byte is written instead of after reading the payload back. It reads the
// file rather than keeping the pieces in memory, so the transfer never waits for it.

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::download {

class FileDigest {
 public:
  // Starts reading the open file from its first byte, by position, so that whoever else uses the
  // descriptor's own position is not disturbed; `available` bytes are in it now. With `available`
  // left at the maximum, the whole file is read, as it is now.
  explicit FileDigest(UniqueFd file, std::uint64_t available = std::numeric_limits<std::uint64_t>::max());
  // A digest that was not finished is given up: the reading stops without waiting for the rest.
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // `bytes` more are in the file.
  void grow(std::uint64_t bytes);

  // Waits until everything made available is read; the digest in lower-case hexadecimal, or the
  // failure to read the file.
  Result<std::string> finish();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t available = 0;
    bool closing = false;
    bool abandoned = false;
    bool left_to_finish = false;  // no thread follows the writes: finish() reads the file
    std::optional<Result<std::string>> result;
    UniqueFd file;  // owned here, since a reader given up may still be reading it
  };

  static void follow(Shared& shared);
  static Result<std::string> read_along(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vq::download
