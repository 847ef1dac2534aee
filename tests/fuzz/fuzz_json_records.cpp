// The JSON reader is the front door for every file and every server reply: whatever the bytes, it
// answers a value or one positioned text, and the records read from it never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/record.hpp"
#include "manifest/manifest.hpp"
#include "platform/json/json.hpp"
#include "play/identity.hpp"
#include "play/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = vq::json::parse(input);
  if (value.ok()) {
    // What was read writes back to text that reads again.
    if (!vq::json::parse(vq::json::write(*value)).ok()) std::abort();
    if (!vq::json::parse(vq::json::write_pretty(*value)).ok()) std::abort();
  } else if (value.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  auto manifest = vq::read_manifest(input);
  if (manifest.ok()) (void)vq::validate_manifest(*manifest);
  (void)vq::parse_install_meta(input);
  (void)vq::parse_player_config(input);
  auto ticket = vq::parse_minted_ticket(input);
  // A ticket that passes its checks is what the client's command line is built from.
  if (ticket.ok() && (ticket->ticket_hex.size() != 362 || ticket->port == 0 || ticket->host.empty())) std::abort();
  return 0;
}
