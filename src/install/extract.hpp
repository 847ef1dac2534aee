#pragma once
// Unpacking a client archive into a staging folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vq::install {

// The plain components an archive entry name stands for, or nothing when the entry is to be skipped:
// an empty name, or one with a ".." component or a drive designator, which could lead out of the
// staging folder.
std::optional<std::vector<std::string>> archive_entry_components(std::string name);
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);
Status hoist_single_folder(const std::filesystem::path& staging, std::string_view executable);

}  // namespace vq::install
