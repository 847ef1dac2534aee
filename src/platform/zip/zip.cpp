// Reading a zip archive: its directory, its entries and their data with the CRC-32 checked.

#include "platform/zip/zip.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace vq::zip {
namespace {

constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;

// libzip's own description of one of its error codes, without any system detail.
std::string libzip_message(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

std::string reader_text(int code) {
  switch (code) {
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_OPEN:
    case ZIP_ER_CLOSE:
    case ZIP_ER_TELL:
    case ZIP_ER_TMPOPEN:
      return "i/o error";
    case ZIP_ER_CRC:
      return "Invalid checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "corrupt deflate stream";
    case ZIP_ER_COMPNOTSUPP:
      return "unsupported Zip archive: Compression method not supported";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return "unsupported Zip archive: Password required to decrypt file";
    case ZIP_ER_WRONGPASSWD:
      return "provided password is incorrect";
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + libzip_message(code);
    default:
      return "invalid Zip archive: " + libzip_message(code);
  }
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n, offset += static_cast<std::uint64_t>(n), size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool signature_at(int fd, std::uint64_t offset, std::uint32_t signature) {
  unsigned char bytes[4];
  return read_at(fd, offset, bytes, sizeof bytes) && le32(bytes) == signature;
}

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_RECORD = 0x06054b50;
constexpr std::uint32_t ZIP64_END_RECORD = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint64_t END_RECORD_SIZE = 22, ZIP64_END_RECORD_SIZE = 56, ZIP64_LOCATOR_SIZE = 20;

// Where an archive lies in its file, and where its central directory lies in the archive.
struct Directory {
  std::uint64_t start = 0;  // the archive's first byte in the file; every offset counts from here
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;  // of the central directory, from `start`
  std::uint64_t size = 0;
};

// The directory an end record describes, found where the record says it is. The central directory
// ends where the end records begin, and its recorded offset counts from the archive's first byte, so
// the difference between where it is and where it is said to be is the length of whatever lies in
// front of the archive (a self-extracting program, for instance): 0 for an archive of its own.
std::optional<Directory> directory_of(int fd, std::uint64_t record_at, const unsigned char* record) {
  Directory d{0, le16(record + 10), le32(record + 16), le32(record + 12)};
  std::uint64_t directory_end = record_at;
  unsigned char locator[ZIP64_LOCATOR_SIZE];
  if (record_at >= ZIP64_LOCATOR_SIZE &&
      read_at(fd, record_at - ZIP64_LOCATOR_SIZE, locator, sizeof locator) &&
      le32(locator) == ZIP64_LOCATOR) {
    // The ZIP64 end record's offset counts from the archive's first byte too, so with data in front
    // it is not where the locator says. Writers put it just before the locator; it is looked for
    // there first, then at its recorded offset (where one with extensible data ends up).
    const std::uint64_t recorded = le64(locator + 8);
    const std::uint64_t locator_at = record_at - ZIP64_LOCATOR_SIZE;
    if (locator_at < ZIP64_END_RECORD_SIZE) return std::nullopt;
    const std::uint64_t latest = locator_at - ZIP64_END_RECORD_SIZE;
    std::optional<std::uint64_t> found;
    unsigned char zip64[ZIP64_END_RECORD_SIZE];
    for (const std::uint64_t at : {latest, recorded}) {
      if (at <= latest && at >= recorded && read_at(fd, at, zip64, sizeof zip64) &&
          le32(zip64) == ZIP64_END_RECORD) {
        found = at;
        break;
      }
    }
    if (!found) return std::nullopt;
    d = Directory{*found - recorded, le64(zip64 + 32), le64(zip64 + 48), le64(zip64 + 40)};
    directory_end = *found;
  } else {
    if (d.offset + d.size > record_at) return std::nullopt;
    d.start = record_at - d.size - d.offset;
  }
  // A directory that does not reach the end records (something lies between them) is looked for
  // where it is said to be, as in a file that holds nothing but the archive.
  for (const std::uint64_t start : {d.start, std::uint64_t{0}}) {
    const std::uint64_t room = directory_end - start;
    if (d.offset > room || d.size > room - d.offset) continue;
    if (d.entries == 0 ? d.size == 0 : signature_at(fd, start + d.offset, CENTRAL_HEADER)) {
      d.start = start;
      return d;
    }
  }
  return std::nullopt;
}

// The archive's directory by its end record: the last one within reach of the end of the file (the
// record is followed by a comment of at most 65,535 bytes) whose central directory is where it says.
// Data after the archive is passed over as libzip passes it over.
std::optional<Directory> find_directory(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < END_RECORD_SIZE) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, END_RECORD_SIZE + 65535);
  const std::uint64_t tail_at = file_size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, tail_at, tail.data(), tail.size())) return std::nullopt;
  for (std::uint64_t i = tail_size - END_RECORD_SIZE + 1; i-- > 0;) {
    const unsigned char* record = tail.data() + i;
    if (le32(record) != END_RECORD) continue;
    if (auto directory = directory_of(fd, tail_at + i, record)) return directory;
  }
  return std::nullopt;
}

// The offsets in the file of the entries' local headers, in central-directory order.
//
// libzip checks the signature of a local header only when an archive is opened with its consistency
// checks, which then refuse the whole archive at once; without them a damaged local header goes
// unnoticed. To refuse such an entry when it is opened, the reader walks the central directory once
// more itself, for nothing but these offsets. When this walk does not agree with libzip's (it fails,
// or counts a different number of entries), it yields nothing and the check is left out: the data's
// CRC-32 still guards every entry.
std::optional<std::vector<std::uint64_t>> local_header_offsets(int fd, const Directory& d,
                                                               std::uint64_t expected_entries) {
  // Every entry takes at least 46 bytes of the directory.
  if (d.entries != expected_entries || d.entries > d.size / 46) return std::nullopt;
  std::vector<unsigned char> directory(d.size);
  if (!read_at(fd, d.start + d.offset, directory.data(), directory.size())) return std::nullopt;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(d.entries);
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < d.entries; ++n) {
    if (directory.size() - at < 46) return std::nullopt;
    const unsigned char* p = directory.data() + at;
    if (le32(p) != CENTRAL_HEADER) return std::nullopt;
    const std::size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
    if (directory.size() - at - 46 < name_len + extra_len + comment_len) return std::nullopt;
    std::uint64_t offset = le32(p + 42);
    if (offset == 0xFFFFFFFF) {
      // The ZIP64 extra field holds, in this order, only the values whose 32-bit fields are all ones.
      std::optional<std::uint64_t> wide;
      const unsigned char* extra = p + 46 + name_len;
      for (std::size_t e = 0; e + 4 <= extra_len;) {
        const std::uint16_t id = le16(extra + e), size = le16(extra + e + 2);
        if (e + 4 + size > extra_len) break;
        if (id == 0x0001) {
          std::size_t skip = (le32(p + 24) == 0xFFFFFFFF ? 8 : 0) + (le32(p + 20) == 0xFFFFFFFF ? 8 : 0);
          if (skip + 8 <= size) wide = le64(extra + e + 4 + skip);
          break;
        }
        e += 4 + size;
      }
      if (!wide) return std::nullopt;
      offset = *wide;
    }
    offsets.push_back(d.start + offset);
    at += 46 + name_len + extra_len + comment_len;
  }
  return offsets;
}

}  // namespace

// The buffers of a workspace, reused from entry to entry: ISA-L's inflate state holds its own window
// and output overflow, so it inflates straight into the caller's buffer, however small.
struct Workspace::Buffers {
  static constexpr std::size_t INPUT_SIZE = 256 * 1024;
  Buffers(std::size_t input_size, bool inflates)
      : input(std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(input_size, 1))),
        inflater(inflates ? std::make_unique_for_overwrite<inflate_state>() : nullptr) {}
  std::unique_ptr<unsigned char[]> input;
  std::unique_ptr<inflate_state> inflater;
};

Workspace::Workspace() : buffers_(std::make_unique<Buffers>(Buffers::INPUT_SIZE, true)) {}
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
Workspace::~Workspace() = default;

// The entry's stored bytes come as they are, and are inflated and checked here: from libzip
// (ZIP_FL_COMPRESSED), since libzip would hide a deflate stream that ends before its final block and
// delivers an entry without stored bytes as empty without comparing its CRC-32; or read by position
// from the archive file, which needs nothing of libzip's state and so can run on several threads at
// once. Reading the stored bytes in large pieces also keeps the number of system calls low while the
// caller copies through a small buffer.
struct Entry::Handle {
  static constexpr std::size_t INPUT_SIZE = Workspace::Buffers::INPUT_SIZE;

  zip_file_t* file = nullptr;  // libzip's reading of the stored bytes, unless they are read by position
  // Reading by position: the next stored byte in the file, how many are still to come, and the
  // failure that the next piece reports because the file or its reading ended before they did (or
  // because they begin beyond its end).
  int fd = -1;
  std::uint64_t offset = 0, left = 0;
  std::optional<int> cut_short;
  // libzip compares a stored entry's CRC-32 and recorded size when its stored bytes end; reading
  // by position does the same, over the bytes it handed out.
  bool checks_stored = false;
  std::uint32_t stored_crc = 0;
  std::uint64_t delivered = 0, recorded_size = 0;
  // The bytes a deflate stream gave so far: never more than the recorded size, as for stored data.
  std::uint64_t inflated = 0;

  std::uint16_t method = METHOD_STORED;
  std::uint32_t recorded_crc = 0;
  std::uint32_t crc = 0;
  // The buffers, the handle's own or a workspace's.
  std::unique_ptr<Workspace::Buffers> own;
  inflate_state* inflater = nullptr;
  unsigned char* input = nullptr;
  std::size_t input_size = 0;
  std::size_t input_at = 0, input_end = 0;
  bool input_done = false;
  bool stream_end = false;
  bool finished = false;
  std::optional<std::string> pending_error;  // reported by the next read, after the data before it

  ~Handle() {
    if (file) zip_fclose(file);
  }

  void use(Workspace::Buffers& buffers, std::uint64_t stored_size) {
    // Small entries take pieces of their own size, as libzip would deliver them.
    input_size = static_cast<std::size_t>(std::min<std::uint64_t>(stored_size, INPUT_SIZE));
    input = buffers.input.get();
    inflater = buffers.inflater.get();
    if (method == METHOD_DEFLATE) {
      // ISA-L lets a damaged stream copy from parts of its state that no data has reached yet, so
      // the state starts cleared for every entry: what such a stream yields is then the same
      // wherever the state was used before, and no bytes of earlier memory reach a file.
      std::memset(inflater, 0, sizeof *inflater);
      isal_inflate_init(inflater);
    }
  }

  // The next piece of stored bytes as libzip delivers it, through its window over the entry's data:
  // as much as the buffer takes or what is left; bytes that the file cuts short are handed out up to
  // where it ends, and the read after them fails.
  std::optional<std::size_t> read_positioned(std::string& error) {
    if (left == 0) {
      if (checks_stored && stored_crc != recorded_crc) error = reader_text(ZIP_ER_CRC);
      if (checks_stored && error.empty() && delivered != recorded_size) error = reader_text(ZIP_ER_INCONS);
      if (!error.empty()) return std::nullopt;
      return 0;
    }
    if (cut_short) {
      error = reader_text(*cut_short);
      return std::nullopt;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(input_size, left));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, input + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cut_short = n == 0 ? ZIP_ER_EOF : ZIP_ER_READ;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) {
      error = reader_text(*cut_short);
      return std::nullopt;
    }
    offset += got, left -= got, delivered += got;
    if (checks_stored) stored_crc = crc32_gzip_refl(stored_crc, input, got);
    return got;
  }

  std::optional<std::size_t> read_libzip(std::string& error) {
    const zip_int64_t n = zip_fread(file, input, input_size);
    if (n < 0) {
      error = reader_text(zip_error_code_zip(zip_file_get_error(file)));
      return std::nullopt;
    }
    return static_cast<std::size_t>(n);
  }

  // Fetches the next piece of stored bytes; false with `error` set when reading them fails.
  bool refill(std::string& error) {
    const std::optional<std::size_t> n = file ? read_libzip(error) : read_positioned(error);
    if (!n) return false;
    input_at = 0;
    input_end = *n;
    if (*n == 0) input_done = true;
    return true;
  }

  // Fills as much of the buffer as the data allows; `error` is set when the data is bad.
  std::size_t fill_stored(unsigned char* out, std::size_t size, std::string& error) {
    std::size_t produced = 0;
    while (produced < size) {
      if (input_at == input_end) {
        if (input_done || !refill(error)) break;
        continue;
      }
      const std::size_t n = std::min(size - produced, input_end - input_at);
      std::memcpy(out + produced, input + input_at, n);
      produced += n, input_at += n;
    }
    if (error.empty() && produced < size) stream_end = true;
    return produced;
  }

  // Fills as much of the buffer as the stream gives, up to the recorded size. A stream that would give
  // more is refused as inconsistent, like stored data of another size than recorded, once the bytes up
  // to the recorded size are out: one byte more than those is asked of the inflater, so that what lies
  // beyond shows without being written.
  std::size_t fill_deflated(unsigned char* out, std::size_t size, std::string& error) {
    inflate_state& z = *inflater;
    const std::uint64_t allowed = recorded_size - inflated;
    const auto room =
        static_cast<std::uint32_t>(std::min<std::uint64_t>({size, allowed + 1, std::uint64_t{UINT32_MAX}}));
    z.next_out = out;
    z.avail_out = room;
    while (z.avail_out > 0 && !stream_end) {
      if (z.avail_in == 0 && !input_done) {
        if (!refill(error)) break;
        z.next_in = input;
        z.avail_in = static_cast<std::uint32_t>(input_end);
        continue;
      }
      const std::uint32_t in_before = z.avail_in, out_before = z.avail_out;
      const isal_block_state state_before = z.block_state;
      if (isal_inflate(&z) < 0) {
        error = "corrupt deflate stream";
        break;
      }
      // ISA-L may keep inflated bytes back after taking in all of its input; it hands them out on
      // later calls without input, and says it is done only once the last of them is out.
      if (z.block_state == ISAL_BLOCK_FINISH) {
        stream_end = true;
      } else if (z.avail_in == in_before && z.avail_out == out_before && z.block_state == state_before) {
        // No step forward: with all the stored bytes taken in, the stream was cut short.
        error = input_done && z.avail_in == 0 ? "incomplete deflate stream" : "corrupt deflate stream";
        break;
      }
    }
    std::size_t produced = room - z.avail_out;
    if (produced > allowed) {
      error = reader_text(ZIP_ER_INCONS);
      produced = static_cast<std::size_t>(allowed);
    }
    inflated += produced;
    return produced;
  }
};

Entry::Entry(std::unique_ptr<Handle> handle, std::string name)
    : handle_(std::move(handle)), name_(std::move(name)) {}
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

Result<std::size_t> Entry::read(char* buffer, std::size_t size) {
  Handle& h = *handle_;
  if (h.pending_error) return fail(*h.pending_error);
  if (h.finished || size == 0) return std::size_t{0};
  auto* out = reinterpret_cast<unsigned char*>(buffer);
  std::string error;
  const std::size_t produced =
      h.method == METHOD_DEFLATE ? h.fill_deflated(out, size, error) : h.fill_stored(out, size, error);
  h.crc = crc32_gzip_refl(h.crc, out, produced);
  if (error.empty() && h.stream_end && produced == 0) {
    h.finished = true;
    if (h.crc != h.recorded_crc) error = "Invalid checksum";
  }
  if (!error.empty()) {
    h.pending_error = error;
    if (produced == 0) return fail(error);
  }
  return produced;
}

struct Archive::State {
  zip_t* archive = nullptr;
  UniqueFd fd;  // a descriptor of our own for positioned reads; libzip reads through a stream of its own
  std::uint64_t file_size = 0;
  std::optional<std::vector<std::uint64_t>> local_headers;
  ~State() {
    if (archive) zip_discard(archive);
  }

  // The checks every entry passes before its data is read; `st` is filled.
  Status check(std::uint64_t index, zip_stat_t& st) {
    if (local_headers && index < local_headers->size() &&
        !signature_at(fd.get(), (*local_headers)[index], LOCAL_HEADER)) {
      return fail("invalid Zip archive: Invalid local file header");
    }
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &st) != 0) {
      return fail(reader_text(zip_error_code_zip(zip_get_error(archive))));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail("unsupported Zip archive: Password required to decrypt file");
    }
    if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != METHOD_STORED && st.comp_method != METHOD_DEFLATE)) {
      return fail("unsupported Zip archive: Compression method not supported");
    }
    if (!(st.valid & ZIP_STAT_NAME) || !st.name) return fail(reader_text(ZIP_ER_INCONS));
    return {};
  }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(UniqueFd given) {
  // Owned here until the stream that libzip reads takes it over.
  const int fd = given.get();
  auto state = std::make_unique<State>();
  state->fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!state->fd.valid()) return fail("i/o error");
  struct stat st;
  if (::fstat(state->fd.get(), &st) == 0) state->file_size = static_cast<std::uint64_t>(st.st_size);
  const std::optional<Directory> directory = find_directory(state->fd.get());
  FILE* stream = ::fdopen(fd, "rb");
  if (!stream) return fail("i/o error");
  (void)given.release();
  // libzip sees the file from the archive's first byte on, where the archive's offsets count from;
  // it cannot find an archive behind data of its own. Without a directory of ours it sees the whole
  // file and judges it itself.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, directory ? directory->start : 0, -1, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (source) {
      zip_source_free(source);  // closes the stream
    } else {
      std::fclose(stream);
    }
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return fail(reader_text(code));
  }
  zip_error_fini(&error);
  state->archive = archive;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (directory) {
    state->local_headers =
        local_header_offsets(state->fd.get(), *directory, static_cast<std::uint64_t>(count < 0 ? 0 : count));
  }
  return Archive(std::move(state));
}

std::uint64_t Archive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<Entry> Archive::open_entry(std::uint64_t index) {
  zip_stat_t st;
  if (auto checked = state_->check(index, st); !checked) return checked.failure();
  auto handle = std::make_unique<Entry::Handle>();
  handle->method = static_cast<std::uint16_t>(st.comp_method);
  handle->recorded_crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  handle->recorded_size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // An entry opened on its own gets buffers of its own, the piece no larger than its stored bytes,
  // so that archives of many tiny files stay cheap.
  const std::uint64_t stored_size =
      (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : Entry::Handle::INPUT_SIZE;
  handle->own = std::make_unique<Workspace::Buffers>(
      static_cast<std::size_t>(std::min<std::uint64_t>(stored_size, Entry::Handle::INPUT_SIZE)),
      handle->method == METHOD_DEFLATE);
  handle->use(*handle->own, stored_size);
  handle->file = zip_fopen_index(state_->archive, index, ZIP_FL_COMPRESSED);
  if (!handle->file) return fail(reader_text(zip_error_code_zip(zip_get_error(state_->archive))));
  return Entry(std::move(handle), st.name);
}

Result<CheckedEntry> Archive::check_entry(std::uint64_t index) {
  zip_stat_t st;
  if (auto checked = state_->check(index, st); !checked) return checked.failure();
  // libzip's opening reads the local header for where the data begins and can fail on its own.
  zip_file_t* file = zip_fopen_index(state_->archive, index, ZIP_FL_COMPRESSED);
  if (!file) return fail(reader_text(zip_error_code_zip(zip_get_error(state_->archive))));
  zip_fclose(file);

  CheckedEntry entry{st.name, {}};
  EntryData& data = entry.data;
  data.index = index;
  data.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  data.stored_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  data.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  data.method = static_cast<std::uint16_t>(st.comp_method);
  // The data follows the local header, its name and its extra field, as libzip finds it. An entry
  // without stored bytes has nothing to find.
  unsigned char header[30];
  if (!(st.valid & ZIP_STAT_COMP_SIZE)) {
    data.positioned = false;
  } else if (data.stored_size == 0) {
    data.positioned = true;
  } else if (state_->local_headers && index < state_->local_headers->size()) {
    const std::uint64_t at = (*state_->local_headers)[index];
    if (read_at(state_->fd.get(), at, header, sizeof header)) {
      data.offset = at + sizeof header + le16(header + 26) + le16(header + 28);
      data.positioned = true;
    }
  }
  return entry;
}

Entry Archive::open_checked(const EntryData& data, Workspace& workspace) const {
  auto handle = std::make_unique<Entry::Handle>();
  handle->method = data.method;
  handle->recorded_crc = data.crc;
  handle->use(*workspace.buffers_, data.stored_size);
  handle->fd = state_->fd.get();
  handle->offset = data.offset;
  handle->left = data.stored_size;
  // libzip cannot seek its window to data that begins beyond the end of the file.
  if (data.stored_size > 0 && data.offset > state_->file_size) handle->cut_short = ZIP_ER_INVAL;
  // libzip delivers an entry without stored bytes as empty, unchecked.
  handle->checks_stored = data.method == METHOD_STORED && data.stored_size > 0;
  handle->recorded_size = data.size;
  return Entry(std::move(handle), {});
}

}  // namespace vq::zip
