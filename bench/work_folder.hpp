#pragma once
// The folder a benchmark works in: the first argument (as scripts/bench passes it), else a temporary
// folder removed when the benchmark ends. Data files that take long to make (the client archives) are
// kept in $VQ_BENCH_DATA when it is set (scripts/bench sets it, so that all benchmarks share one
// copy across runs), else in the work folder.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

  // A client archive of make_client_archive.py, of one of its shapes: "2000" (1 GiB in 2,000 files),
  // "30000" (600 MB in 30,000 small files), "20" (2 GiB in 20 files) or "120000" (120,000 tiny files),
  // deflated, under "Client/", with the program "Client/bin/game". Made on first use and kept.
  std::filesystem::path client_archive(const std::string& shape = "2000") const {
    const std::filesystem::path archive = data() / fmt::format("client-{}-files.v2.zip", shape);
    if (!std::filesystem::exists(archive)) {
      std::printf("making %s (a minute or two) …\n", archive.c_str());
      std::fflush(stdout);
      const auto script = std::filesystem::path(VQ_BENCH_SOURCE_DIR) / "make_client_archive.py";
      if (std::system(
              fmt::format("python3 '{}' {} '{}'", script.string(), shape, archive.string()).c_str()) != 0) {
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
