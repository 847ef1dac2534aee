#include "platform/zip/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/zip/crc32.hpp"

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

// The offsets of the entries' local headers, in central-directory order.
//
// libzip checks the signature of a local header only when an archive is opened with its consistency
// checks, which then refuse the whole archive at once; without them a damaged local header goes
// unnoticed. To refuse such an entry when it is opened, the reader walks the central directory once
// more itself, for nothing but these offsets. When this walk does not agree with libzip's (it fails,
// or counts a different number of entries), it yields nothing and the check is left out: the data's
// CRC-32 still guards every entry.
std::optional<std::vector<std::uint64_t>> local_header_offsets(int fd, std::uint64_t expected_entries) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return std::nullopt;

  // The end record is the last signature whose comment reaches exactly to the end of the file.
  std::optional<std::uint64_t> eocd;
  for (std::uint64_t i = tail_size - 22 + 1; i-- > 0;) {
    const unsigned char* p = tail.data() + i;
    if (le32(p) == 0x06054b50 && i + 22 + le16(p + 20) == tail_size) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  const unsigned char* record = tail.data() + *eocd;
  std::uint64_t entries = le16(record + 10);
  std::uint64_t cd_size = le32(record + 12);
  std::uint64_t cd_offset = le32(record + 16);

  const std::uint64_t eocd_at = file_size - tail_size + *eocd;
  if (eocd_at >= 20) {
    unsigned char locator[20];
    if (read_at(fd, eocd_at - 20, locator, sizeof locator) && le32(locator) == 0x07064b50) {
      unsigned char zip64[56];
      if (!read_at(fd, le64(locator + 8), zip64, sizeof zip64) || le32(zip64) != 0x06064b50)
        return std::nullopt;
      entries = le64(zip64 + 32);
      cd_size = le64(zip64 + 40);
      cd_offset = le64(zip64 + 48);
    }
  }
  if (entries != expected_entries || cd_offset > file_size || cd_size > file_size - cd_offset)
    return std::nullopt;

  std::vector<unsigned char> directory(cd_size);
  if (!read_at(fd, cd_offset, directory.data(), directory.size())) return std::nullopt;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(entries);
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < entries; ++n) {
    if (directory.size() - at < 46) return std::nullopt;
    const unsigned char* p = directory.data() + at;
    if (le32(p) != 0x02014b50) return std::nullopt;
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
    offsets.push_back(offset);
    at += 46 + name_len + extra_len + comment_len;
  }
  return offsets;
}

}  // namespace

// The entry's stored bytes come from libzip as they are (ZIP_FL_COMPRESSED) and are inflated and
// checked here: libzip would hide a deflate stream that ends before its final block, and it delivers
// an entry without stored bytes as empty without comparing its CRC-32. Reading the stored bytes in
// large pieces also keeps the number of system calls low while the caller copies through a small
// buffer.
struct Entry::Handle {
  static constexpr std::size_t INPUT_SIZE = 256 * 1024;

  zip_file_t* file = nullptr;
  std::uint16_t method = METHOD_STORED;
  std::uint32_t recorded_crc = 0;
  std::uint32_t crc = 0;
  z_stream inflater{};
  bool inflater_ready = false;
  std::unique_ptr<unsigned char[]> input;
  std::size_t input_size = 0;
  std::size_t input_at = 0, input_end = 0;
  bool input_done = false;
  bool stream_end = false;
  bool finished = false;
  std::optional<std::string> pending_error;  // reported by the next read, after the data before it

  ~Handle() {
    if (inflater_ready) inflateEnd(&inflater);
    if (file) zip_fclose(file);
  }

  // Fetches the next piece of stored bytes; false with `error` set when libzip fails.
  bool refill(std::string& error) {
    const zip_int64_t n = zip_fread(file, input.get(), input_size);
    if (n < 0) {
      error = reader_text(zip_error_code_zip(zip_file_get_error(file)));
      return false;
    }
    input_at = 0;
    input_end = static_cast<std::size_t>(n);
    if (n == 0) input_done = true;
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
      std::memcpy(out + produced, input.get() + input_at, n);
      produced += n, input_at += n;
    }
    if (error.empty() && produced < size) stream_end = true;
    return produced;
  }

  // Inflated data is made in pieces of this size and handed out from there in the caller's smaller
  // pieces. zlib copies all it produces into its 32 KiB window whenever one call produces less than
  // the window, and ends each call on its slow path: inflating straight into an 8 KiB buffer cost
  // about an eighth more processor time for a large client than these pieces do.
  static constexpr std::size_t OUTPUT_SIZE = 64 * 1024;
  std::unique_ptr<unsigned char[]> output;
  std::size_t output_at = 0, output_end = 0;
  std::string output_error;  // handed on once the data inflated before it has been taken

  std::size_t fill_deflated(unsigned char* out, std::size_t size, std::string& error) {
    std::size_t produced = 0;
    while (produced < size) {
      if (output_at == output_end) {
        if (stream_end || !output_error.empty()) break;
        if (!output) output.reset(new unsigned char[OUTPUT_SIZE]);
        output_at = 0;
        output_end = inflate_into(output.get(), OUTPUT_SIZE, output_error);
        continue;
      }
      const std::size_t n = std::min(size - produced, output_end - output_at);
      std::memcpy(out + produced, output.get() + output_at, n);
      produced += n, output_at += n;
    }
    if (output_at == output_end) error = output_error;
    return produced;
  }

  std::size_t inflate_into(unsigned char* out, std::size_t size, std::string& error) {
    inflater.next_out = out;
    inflater.avail_out = static_cast<uInt>(size);
    while (inflater.avail_out > 0 && !stream_end) {
      if (inflater.avail_in == 0 && !input_done) {
        if (!refill(error)) break;
        inflater.next_in = input.get();
        inflater.avail_in = static_cast<uInt>(input_end);
        continue;
      }
      const int rc = inflate(&inflater, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end = true;
      } else if (rc == Z_BUF_ERROR && input_done && inflater.avail_in == 0) {
        error = "incomplete deflate stream";
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error = "corrupt deflate stream";
      }
      if (!error.empty()) break;
    }
    return size - inflater.avail_out;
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
  h.crc = crc32_update(h.crc, out, produced);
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
  int fd = -1;  // a descriptor of our own for positioned reads; libzip keeps one of its own
  std::optional<std::vector<std::uint64_t>> local_headers;
  ~State() {
    if (archive) zip_discard(archive);
    if (fd >= 0) ::close(fd);
  }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(int fd) {
  auto state = std::make_unique<State>();
  // libzip closes the descriptor it is given once it has made a duplicate of its own.
  state->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (state->fd < 0) {
    ::close(fd);
    return fail("i/o error");
  }
  int code = ZIP_ER_OK;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!archive) {
    ::close(fd);
    return fail(reader_text(code));
  }
  state->archive = archive;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  state->local_headers = local_header_offsets(state->fd, static_cast<std::uint64_t>(count < 0 ? 0 : count));
  return Archive(std::move(state));
}

std::uint64_t Archive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<Entry> Archive::open_entry(std::uint64_t index) {
  if (state_->local_headers && index < state_->local_headers->size()) {
    unsigned char signature[4];
    if (!read_at(state_->fd, (*state_->local_headers)[index], signature, sizeof signature) ||
        le32(signature) != 0x04034b50) {
      return fail("invalid Zip archive: Invalid local file header");
    }
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, ZIP_FL_ENC_STRICT, &st) != 0) {
    return fail(reader_text(zip_error_code_zip(zip_get_error(state_->archive))));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return fail("unsupported Zip archive: Password required to decrypt file");
  }
  if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
      (st.comp_method != METHOD_STORED && st.comp_method != METHOD_DEFLATE)) {
    return fail("unsupported Zip archive: Compression method not supported");
  }
  if (!(st.valid & ZIP_STAT_NAME) || !st.name) return fail(reader_text(ZIP_ER_INCONS));
  auto handle = std::make_unique<Entry::Handle>();
  handle->method = static_cast<std::uint16_t>(st.comp_method);
  handle->recorded_crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  // Small entries get a buffer of their own size, so that archives of many tiny files stay cheap.
  handle->input_size = (st.valid & ZIP_STAT_COMP_SIZE)
                           ? std::min<std::uint64_t>(st.comp_size, Entry::Handle::INPUT_SIZE)
                           : Entry::Handle::INPUT_SIZE;
  handle->input =
      std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(handle->input_size, 1));
  if (handle->method == METHOD_DEFLATE) {
    if (inflateInit2(&handle->inflater, -MAX_WBITS) != Z_OK) return fail("corrupt deflate stream");
    handle->inflater_ready = true;
  }
  handle->file = zip_fopen_index(state_->archive, index, ZIP_FL_COMPRESSED);
  if (!handle->file) return fail(reader_text(zip_error_code_zip(zip_get_error(state_->archive))));
  return Entry(std::move(handle), st.name);
}

}  // namespace vq::zip
