#pragma once
// The rename of an installation (hoisting, backup, promotion, the move back).

#include <filesystem>

#include "base/result.hpp"

namespace vq::install {

// rename(2): replaces a file or an empty folder at the target. A failure is the system's,
// "{system message} (os error N)".
Status system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// The rename that the installation uses; system_rename unless a test has replaced it. A test run as
// root cannot make a rename of a folder it owns fail by permissions, so the tests that cover a failed
// backup or promotion put a failing rename in its place.
using RenameFn = Status (*)(const std::filesystem::path& from, const std::filesystem::path& to);
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Returns the rename it replaced.
RenameFn replace_rename(RenameFn rename);

}  // namespace vq::install
