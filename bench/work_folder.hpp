#pragma once
// The folder a benchmark keeps its data in: the first argument (as scripts/bench passes it), else a
// temporary folder removed when the benchmark ends.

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

 private:
  std::optional<vq::test::TempDir> temp_;
  std::filesystem::path path_;
};

}  // namespace vq::bench
