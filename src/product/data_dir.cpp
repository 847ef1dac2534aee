// Where the data folder is.

#include "product/data_dir.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "product/constants.hpp"

namespace vq::product {
namespace {

// The user's local application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. A relative XDG_DATA_HOME is ignored, as the base-directory convention asks.
std::optional<std::filesystem::path> local_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  std::filesystem::path dir;
  std::optional<std::string> configured = env_text(ENV_DATA_DIR);
  if (configured && !trim(*configured).empty()) {
    dir = std::string(trim(*configured));
  } else {
    auto local = local_data_folder();
    if (!local) return fail("could not resolve local data directory");
    dir = *local / "VantorQuell";
  }
  if (auto made = with_context(create_dirs(dir), "create app data dir"); !made) return made.failure();
  return dir;
}

}  // namespace vq::product
