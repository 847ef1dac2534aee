// Zip archives written byte by byte: local headers, the central directory and the end records (Zip64 ones
// too) with the CRC-32 worked out here, and the files and folders a tree holds.

#include "support/zip_builder.hpp"

#include <array>

#include "support/little_endian.hpp"
#include "support/support.hpp"

namespace vq::test {

std::uint32_t crc32(const std::string& bytes) {
  // The table is built on the first call and shared by all later ones, because it is a
  // function-local static.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The register starts at all ones and is inverted at the end. For "" the loop does nothing, and
  // the result is 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

ZipEntry zip_folder(std::string name) {
  // The fields are name, data, plain, method, flags, extra and bad_local_signature; recorded_size
  // is left at nullopt.
  return ZipEntry{std::move(name), "", "", 0, 0, "", false};
}
ZipEntry zip_file(std::string name, std::string data) {
  return ZipEntry{std::move(name), std::move(data), "", 0, 0, "", false};
}

std::string unicode_path_extra(const std::string& stored_name, const std::string& utf8_name) {
  std::string field;
  put16(field, 0x7075);
  // The size counts 1 version byte, the 4-byte CRC and the name. A 2-byte UTF-8 name gives 7, and
  // 11 bytes for the whole field with its header.
  put16(field, static_cast<std::uint32_t>(5 + utf8_name.size()));
  field += '\x01';
  // The CRC of the stored name lets a reader check that the field belongs to this name.
  put32(field, crc32(stored_name));
  field += utf8_name;
  return field;
}

std::string build_zip(const std::vector<ZipEntry>& entries, bool zip64) {
  // Local records go into `out` and central headers into `directory`, which is appended after all
  // entries.
  std::string out, directory;
  for (const auto& e : entries) {
    // A stored entry with an empty `plain` is checked against its `data`. A deflated entry with an
    // empty `plain` gets the CRC and size of "".
    const std::string& plain = e.plain.empty() && e.method == 0 ? e.data : e.plain;
    const std::uint32_t crc = crc32(plain);
    const std::uint64_t offset = out.size();
    std::string central_extra;
    // The ZIP64 extra field goes only into the central header and carries only the local header's
    // offset. The 32-bit offset field is set to all ones below.
    if (zip64) {
      put16(central_extra, 0x0001);
      put16(central_extra, 8);
      put64(central_extra, offset);
    }
    central_extra += e.extra;
    // The fields that the local and central headers share; only the extra field's length differs
    // between them. Sizes are cut to 32 bits.
    const auto common = [&](std::string& h, const std::string& extra) {
      put16(h, zip64 ? 45 : 20);  // version needed
      put16(h, e.flags);
      put16(h, e.method);
      put16(h, 0);     // time
      put16(h, 0x21);  // date: 1980-01-01
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(e.data.size()));
      put32(h, static_cast<std::uint32_t>(plain.size()));
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, static_cast<std::uint32_t>(extra.size()));
    };
    // A local header signature, with its lowest byte changed when the entry asks for a bad one.
    put32(out, e.bad_local_signature ? 0x04034b51 : 0x04034b50);
    common(out, e.extra);
    out += e.name;
    out += e.extra;
    out += e.data;

    put32(directory, 0x02014b50);
    put16(directory, zip64 ? 45 : 20);  // version made by
    common(directory, central_extra);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    directory += e.name;
    directory += central_extra;
  }
  // The central directory starts right after the last local record.
  const std::uint64_t cd_offset = out.size();
  out += directory;
  const std::uint64_t count = entries.size();
  if (zip64) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // 44 = 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the fields up to the directory's offset. The locator
    // that follows points back to this record.
    put64(out, 44);  // size of the rest of the record
    put16(out, 45);  // version made by
    put16(out, 45);  // version needed
    put32(out, 0);   // disk
    put32(out, 0);   // disk of the central directory
    put64(out, count);
    put64(out, count);
    put64(out, directory.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);  // disk of the ZIP64 end record
    put64(out, record_offset);
    put32(out, 1);  // number of disks
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All ones in the counts, size and offset send a reader on to the ZIP64 records.
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  // Always writes without ZIP64 records. write_file makes the parent folders.
  write_file(path, build_zip(entries));
}

std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // The iterator throws when `root` cannot be read. The trailing slash keeps a folder "x" apart
  // from a file "x", and the sorted map lets two trees compare equal whatever order they were
  // listed in.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

}  // namespace vq::test
