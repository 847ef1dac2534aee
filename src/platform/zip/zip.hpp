#pragma once
// The zip reader: an archive's directory, its entries by index, and each entry's data as a stream
// whose CRC-32 is compared when the data ends.
//
// Failure texts: "i/o error" (the system's detail is not kept), "invalid Zip archive: {}" for a
// damaged structure, "unsupported Zip archive: {}" for what the reader refuses (encrypted entries:
// "Password required to decrypt file"; methods other than stored and deflate: "Compression method not
// supported"), "provided password is incorrect"; while data is read: "Invalid checksum", "corrupt
// deflate stream", "incomplete deflate stream", "i/o error".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace vq::zip {

// One open entry. It must not outlive the archive it came from.
class Entry {
 public:
  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  // The name as stored, decoded to UTF-8: UTF-8 when general-purpose flag bit 11 is set, else
  // IBM code page 437; an Info-ZIP Unicode Path extra field with a matching CRC takes precedence.
  const std::string& name() const { return name_; }

  // Fills up to `size` bytes of the decompressed data; 0 once the data has ended and its CRC-32
  // matched the recorded one.
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend class Archive;
  struct Handle;
  Entry(std::unique_ptr<Handle> handle, std::string name);
  std::unique_ptr<Handle> handle_;
  std::string name_;
};

class Archive {
 public:
  // Reads the directory (end records, ZIP64 records, central directory) of the file open for reading
  // as `fd`. The archive takes the descriptor over and closes it in every case.
  static Result<Archive> open(int fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::uint64_t entry_count() const;

  // Opens the entry at a 0-based index of the central directory: its local header must carry its
  // signature, and encrypted entries and methods other than stored (0) and deflate (8) are refused
  // before any data is read.
  Result<Entry> open_entry(std::uint64_t index);

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vq::zip
