#pragma once
// The zip reader: an archive's directory, its entries by index, and each entry's data as a stream
// whose CRC-32 is compared when the data ends. An entry is either opened and read at once, through
// libzip's reading of the archive, or checked first and read later by position in the file, which
// several threads may do side by side, each with a workspace of its own.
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

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::zip {

// What reading an entry by position needs to know, as its checks found it.
struct EntryData {
  std::uint64_t index = 0;
  std::uint64_t size = 0;         // the recorded size of the decompressed data
  std::uint64_t stored_size = 0;  // the size of the data as stored
  std::uint64_t offset = 0;       // of the stored data in the file
  std::uint32_t crc = 0;          // the recorded CRC-32 of the decompressed data
  std::uint16_t method = 0;       // 0 stored, 8 deflate
  bool positioned = false;        // whether the data can be read by position (offset is known)
};

// An entry that passed the checks of opening, with nothing of it held open.
struct CheckedEntry {
  std::string name;  // as Entry::name gives it
  EntryData data;
};

// The buffers an entry's data is read through on one thread: a piece of the stored bytes and the
// inflater's state, a few hundred KiB in all. They serve one entry at a time.
class Workspace {
 public:
  Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;
  ~Workspace();

  struct Buffers;  // the reader's own

 private:
  friend class Archive;
  std::unique_ptr<Buffers> buffers_;
};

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
  // matched the recorded one. A deflate stream that runs past the recorded size is refused ("invalid
  // Zip archive: Zip archive inconsistent") once the bytes up to that size are out, as stored data of
  // another size than recorded is once it has ended.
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
  // as `fd`. The archive may have data in front of it, such as a self-extracting program, and after
  // it. The archive owns the descriptor from then on.
  static Result<Archive> open(UniqueFd fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::uint64_t entry_count() const;

  // Opens the entry at a 0-based index of the central directory: its local header must carry its
  // signature, and encrypted entries and methods other than stored (0) and deflate (8) are refused
  // before any data is read.
  Result<Entry> open_entry(std::uint64_t index);

  // The checks of open_entry, with the same failures, keeping nothing open: the entry's name and
  // where its data lies. The data can be read by position when the reader found the local headers
  // itself, and when there is none.
  Result<CheckedEntry> check_entry(std::uint64_t index);

  // Opens the data of a checked entry with `data.positioned` by position in the file: the same bytes,
  // in the same pieces and with the same failures as open_entry's entry gives. The archive is not
  // touched, so several threads may open and read entries at once, each with its own workspace; the
  // entry uses the workspace's buffers and must be dropped before the workspace serves another.
  Entry open_checked(const EntryData& data, Workspace& workspace) const;

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vq::zip
