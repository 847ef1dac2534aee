// Stand-ins for command bodies and helpers whose areas have not landed yet. Each area deletes its
// stand-ins here when it lands the real definitions.

#include <string>

#include "download/download.hpp"
#include "manifest/update.hpp"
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

}  // namespace vq
