// An archive unpacked the way a mode names: on the number of workers it gives (none: one entry after the
// other), or on the extraction's default workers.

#include "support/extraction.hpp"

#include "install/extract.hpp"

namespace vq::test {

Status extract_with(const ExtractMode& mode, const std::filesystem::path& archive,
                    const std::filesystem::path& staging) {
  return mode.workers ? install::extract_archive(archive, staging, *mode.workers)
                      : install::extract_archive(archive, staging);
}

}  // namespace vq::test
