// Stand-ins for command bodies and helpers whose areas have not landed yet. Each area deletes its
// stand-ins here when it lands the real definitions.

#include <string>

#include "download/download.hpp"
#include "lib/player.hpp"
#include "manifest/update.hpp"
#include "mint/mint.hpp"
#include "self_update/self_update.hpp"

namespace vq {
namespace {
const char* const NOT_AVAILABLE = "not available in this build";
}

Status download_client(shell::AppHandle&, AppState&) {
  return fail(NOT_AVAILABLE);
}
Status apply_launcher_update(AppState&, shell::AppHandle&) {
  return fail(NOT_AVAILABLE);
}
Status launch_game(const std::optional<std::string>&, const std::optional<std::string>&) {
  return fail(NOT_AVAILABLE);
}
std::string get_player_status() {
  return R"({"key_configured":false,"display_name":null})";
}
Result<std::string> save_player_config(const std::string&, const std::string&) {
  return fail(NOT_AVAILABLE);
}

}  // namespace vq
