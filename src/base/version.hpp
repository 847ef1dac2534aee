#pragma once
// Semantic Versioning 2.0.0 versions: their grammar and their order. One rule serves the launcher's
// own version and the versions a release manifest names.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without its "-"; empty when there is none
  std::string build;  // without its "+"; empty when there is none
};

// The version `text` spells, nothing around it; "unexpected version `{}`" otherwise.
Result<SemVer> parse_semver(std::string_view text);

// Below zero when `a` comes before `b`, zero when neither does, above zero when `a` comes after.
// Build metadata is ordered too, after everything else: a version without any comes before the same
// version with some, and numeric identifiers compare as numbers, then the shorter text first.
int compare_semver(const SemVer& a, const SemVer& b);

// Whether a version, put into a file name, could split it: a "/", "\\" or NUL. "." and ".." cannot,
// since a version only ever stands inside a longer plain name.
bool splits_file_name(std::string_view version);

}  // namespace vq
