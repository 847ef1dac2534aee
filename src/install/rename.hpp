#pragma once
// The renames of an installation (hoisting, backup, promotion, the move back) and of the start-up
// repair.

#include <filesystem>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::install {

// rename(2) by name, as the start-up repair makes it: replaces a file or an empty folder at the
// target. A failure is the system's, "{system message} (os error N)".
Status system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// The rename that an installation uses inside the folders it holds: Folder::rename unless a test has
// replaced it. A test run as root cannot make a rename of a folder it owns fail by permissions, so
// the tests that cover a failed backup or promotion put a failing rename in its place.
using RenameFn = Status (*)(const Folder& from, std::string_view name, const Folder& to,
                            std::string_view to_name);
Status rename_entry(const Folder& from, std::string_view name, const Folder& to, std::string_view to_name);
// Returns the rename it replaced.
RenameFn replace_rename(RenameFn rename);
// The rename that rename_entry makes unless replaced.
Status folder_rename(const Folder& from, std::string_view name, const Folder& to, std::string_view to_name);

}  // namespace vq::install
