#pragma once
// Writes small zip archives byte by byte, so that tests can put exactly the names, flags, methods,
// extra fields and damage they need into them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

struct ZipEntry {
  std::string name;   // the name bytes as stored
  std::string data;   // the entry's data as stored (compressed bytes for method 8)
  std::string plain;  // the decompressed content the CRC-32 is taken of; `data` when empty and stored
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // bit 0: encrypted, bit 11: UTF-8 name
  std::string extra;        // extra field bytes, in both headers
  bool bad_local_signature = false;
  std::optional<std::uint32_t> recorded_size;  // the decompressed size both headers give; none: plain's
};

// A folder entry: stored, no data.
ZipEntry zip_folder(std::string name);
// A stored file entry.
ZipEntry zip_file(std::string name, std::string data);
// A deflated file entry of `plain`.
ZipEntry zip_deflated(std::string name, std::string plain);
// Raw deflate data of `plain`, as a zip entry stores it.
std::string deflate_raw(const std::string& plain);
// The Info-ZIP Unicode Path extra field for an entry whose stored name is `stored_name`.
std::string unicode_path_extra(const std::string& stored_name, const std::string& utf8_name);

std::uint32_t crc32(const std::string& bytes);

// The archive's bytes: local headers and data, the central directory and the end record (at most
// 65,535 entries; larger archives come from Python's zipfile). With `zip64`, the end record's fields
// are all ones and point to a ZIP64 end record and its locator, and each central header gives its
// local header's offset in a ZIP64 extra field.
std::string build_zip(const std::vector<ZipEntry>& entries, bool zip64 = false);
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// What lies below a folder, for comparing unpacked trees: every folder (relative path with a trailing
// slash, mapped to "") and every file (mapped to its content).
std::map<std::string, std::string> tree(const std::filesystem::path& root);

}  // namespace vq::test
