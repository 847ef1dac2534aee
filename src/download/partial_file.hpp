#pragma once
// The partial file of a download: created or reopened for a resume, and written behind the transfer.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/result.hpp"
#include "download/file_digest.hpp"

namespace vq::download {

// The partial file `name` of the held downloads folder, open for reading and for writing at its end:
// with `append` false a fresh (truncated) file ("create partial: {}"), otherwise the existing one
// ("open partial: {}"). The descriptor is not passed on to programs started later: a program file
// still open for writing in a child could not be started itself.
Result<UniqueFd> open_partial(const Folder& downloads, const std::string& name, bool append);

// The open partial file. Each chunk is handed to the blocking pool to be written, with one write in
// flight at a time: chunks that arrive while a write is in flight are gathered and go together in the
// next one, so the receiving thread does not wait on the disk, a fast transfer is written in large
// pieces, and a slow one reaches the disk chunk by chunk. Gathering stops at GATHER_LIMIT; the next
// chunk then waits for the write in flight. A failed write is reported, as a write, by the next write
// or by the flush. Each piece written is announced to the payload's digest, which reads the file behind
// the writes. Whatever was taken is written before the file closes, so a failed transfer keeps every
// byte it received for the next attempt.
class PartialFile {
 public:
  static constexpr std::size_t GATHER_LIMIT = 1048576;

  // `digest` follows the file's writes and must outlive this object.
  PartialFile(UniqueFd fd, FileDigest& digest);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // "write partial: {}".
  Status write(std::string_view chunk);
  // Every failure here is one of a data write (the last gathered bytes are written now), so it reads
  // as the write it is, whichever chunk it came with.
  Status flush();

 private:
  struct Job;

  bool busy() const;
  // Waits for the write in flight; the first failure sticks.
  void wait();
  // Waits for the write in flight, then starts writing what was gathered.
  void hand_off();

  UniqueFd fd_;  // closed last, after the write in flight
  FileDigest& digest_;
  int failed_ = 0;
  std::vector<char> filling_;
  std::vector<char> spare_;   // being written while job_ runs
  std::shared_ptr<Job> job_;  // the write in flight
};

}  // namespace vq::download
