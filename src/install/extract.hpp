#pragma once
// Unpacking a client archive into a staging folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::install {

// The plain components an archive entry name stands for, or nothing when the entry is to be skipped:
// an empty name, or one with a ".." component or a drive designator, which could lead out of the
// staging folder.
std::optional<std::vector<std::string>> archive_entry_components(std::string name);

// One per core this thread may run on, at most 8.
unsigned extraction_workers();

// Unpacks the archive into the staging folder, which must be empty. One pass in archive order opens
// every entry, applies the name rules and creates the folders; then `workers` threads inflate and
// write the files side by side, largest first. When anything fails on that way, the staging folder is
// emptied and the entries are unpacked one after the other on the calling thread, which decides the
// text (the first failing entry in archive order) and what the staging folder then holds. With 0
// workers the entries are unpacked just so, at once.
// The archive is the open file, the staging folder a held one.
Status extract_archive(UniqueFd archive, const Folder& staging, unsigned workers = extraction_workers());
// The same for an archive and a staging folder by name ("open zip: {}" for an archive that cannot be
// opened).
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                       unsigned workers = extraction_workers());

}  // namespace vq::install
