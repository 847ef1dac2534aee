// The rename that every step of an installation goes through, and the way to put another in its place.

#include "install/rename.hpp"

#include <atomic>
#include <cstdio>

#include "base/os_error.hpp"

namespace vq::install {
namespace {

std::atomic<RenameFn> current_rename{&system_rename};

}  // namespace

Status system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_os_failure();
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return current_rename.load()(from, to);
}

RenameFn replace_rename(RenameFn rename) {
  return current_rename.exchange(rename);
}

}  // namespace vq::install
