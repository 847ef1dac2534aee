// The rename that every step of an installation goes through, and the way to put another in its place.

#include "install/rename.hpp"

#include <atomic>
#include <cstdio>

#include "base/os_error.hpp"

namespace vq::install {
namespace {

std::atomic<RenameFn> current_rename{&folder_rename};

}  // namespace

Status system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_os_failure();
  return {};
}

Status folder_rename(const Folder& from, std::string_view name, const Folder& to, std::string_view to_name) {
  return from.rename(name, to, to_name);
}

Status rename_entry(const Folder& from, std::string_view name, const Folder& to, std::string_view to_name) {
  return current_rename.load()(from, name, to, to_name);
}

RenameFn replace_rename(RenameFn rename) {
  return current_rename.exchange(rename);
}

}  // namespace vq::install
