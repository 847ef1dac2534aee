/*
 * Declares the ticket request to the ticket service, which returns the fields of a successful
 * reply, along with the reply parser and the error-text mapping that request_ticket uses.
 */
#pragma once
// The ticket request to the ticket service.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::play {

struct MintedTicket {
  std::string ticket_hex;
  std::string host;
  std::uint16_t port = 0;
  std::string expires_at;
};

Result<MintedTicket> request_ticket(std::string_view game_key, std::string_view display_name);
Result<MintedTicket> parse_minted_ticket(std::string_view text);
std::string ticket_error_message(int status, std::string_view text);

}  // namespace vq::play
