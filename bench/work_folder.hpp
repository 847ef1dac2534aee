#pragma once
// The folder a benchmark works in: the first argument (as scripts/bench passes it), else a temporary
// folder removed when the benchmark ends. Data files that take long to make (the 1 GiB client archive)
// are kept in $VQ_BENCH_DATA when it is set (scripts/bench sets it, so that all benchmarks share one
// copy across runs), else in the work folder.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/support.hpp"

namespace vq::bench {

class WorkFolder {
 public:
  WorkFolder(int argc, char** argv) {
    if (argc > 1) {
      path_ = std::filesystem::absolute(argv[1]);
    } else {
      temp_.emplace();
      path_ = temp_->path();
    }
    std::filesystem::create_directories(path_);
  }
  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path data() const {
    const char* shared = std::getenv("VQ_BENCH_DATA");
    std::filesystem::path folder = shared && *shared ? std::filesystem::absolute(shared) : path_;
    std::filesystem::create_directories(folder);
    return folder;
  }

  // The client archive of make_client_archive.py: 2,000 files of 1 GiB in all under "Client/", deflated,
  // with the program "Client/bin/game". Made on first use and kept.
  std::filesystem::path client_archive() const {
    const std::filesystem::path archive = data() / "client-2000-files.zip";
    if (!std::filesystem::exists(archive)) {
      std::printf("making %s (about a minute) …\n", archive.c_str());
      std::fflush(stdout);
      const auto script = std::filesystem::path(VQ_BENCH_SOURCE_DIR) / "make_client_archive.py";
      if (std::system(fmt::format("python3 '{}' '{}'", script.string(), archive.string()).c_str()) != 0) {
        std::fprintf(stderr, "could not make %s\n", archive.c_str());
        std::exit(2);
      }
    }
    return archive;
  }

 private:
  std::optional<vq::test::TempDir> temp_;
  std::filesystem::path path_;
};

}  // namespace vq::bench
