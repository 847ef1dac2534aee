#pragma once
// The ticket request and the game launch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vq {

struct MintedTicket {
  std::string ticket_hex;
  std::string host;
  std::uint16_t port = 0;
  std::string expires_at;
};

Result<MintedTicket> request_ticket(std::string_view game_key, std::string_view display_name);
Result<MintedTicket> parse_minted_ticket(std::string_view text);
std::string ticket_error_message(int status, std::string_view text);

// Command: null once the client is started.
Status launch_game(const std::optional<std::string>& game_key, const std::optional<std::string>& display_name);

}  // namespace vq
