#pragma once
// The ways an archive is unpacked, for the suites that must see every one of them give the same text
// and leave the same files.

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace vq::test {

// One entry after the other on the calling thread, which every other way must agree with, and side
// by side on workers.
struct ExtractMode {
  const char* name;
  std::optional<unsigned> workers;  // none: as many as extraction_workers() gives
};
// The way one entry after the other comes first, so that a test can take its outcome as the reference.
inline constexpr ExtractMode EXTRACT_MODES[] = {{"one entry after the other", 0u},
                                                {"one worker", 1u},
                                                {"four workers", 4u},
                                                {"the default workers", std::nullopt}};

Status extract_with(const ExtractMode& mode, const std::filesystem::path& archive,
                    const std::filesystem::path& staging);

}  // namespace vq::test
