// The client program that the manifest declares, kept inside the client folder, and whether it is there.

#include "install/declared_path.hpp"

#include <string>

#include "base/files.hpp"

namespace vq::install {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::filesystem::path> declared_path(const std::filesystem::path& folder,
                                                   std::string_view executable) {
  // A rooted declaration is refused with either separator.
  if (!executable.empty() && (executable[0] == '/' || executable[0] == '\\')) return std::nullopt;
  // For example "C:game.exe" is refused even without a separator after the colon.
  if (executable.size() >= 2 && is_ascii_letter(executable[0]) && executable[1] == ':') return std::nullopt;
  std::filesystem::path joined = folder;
  std::size_t start = 0;
  // The `<=` lets the part after the last separator be joined too. For example "bin//./game" gives
  // the parts "bin", "", "." and "game", which yields folder/bin/game. An empty declaration yields
  // the folder itself.
  while (start <= executable.size()) {
    std::size_t end = executable.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = executable.size();
    const std::string_view part = executable.substr(start, end - start);
    // ".." is refused anywhere, even in "a/../b", which would stay inside.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") joined /= std::string(part);
    start = end + 1;
  }
  return joined;
}

std::optional<std::filesystem::path> present_program(const std::filesystem::path& folder,
                                                     std::string_view executable) {
  auto program = declared_path(folder, executable);
  if (!program || !exists_following_links(*program)) return std::nullopt;
  return program;
}

}  // namespace vq::install
