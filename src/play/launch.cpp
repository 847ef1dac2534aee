// Starting the client, online with a fresh ticket or offline.

#include "play/launch.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "install/record.hpp"
#include "platform/process/process.hpp"
#include "play/identity.hpp"
#include "play/ticket.hpp"
#include "product/data_dir.hpp"

namespace vq::play {

Status launch_game(const std::optional<std::string>& game_key,
                   const std::optional<std::string>& display_name) {
  // An absent value and a blank one are treated alike: both trim to empty.
  const std::string_view k = trim(game_key ? std::string_view(*game_key) : std::string_view());
  const std::string_view n = trim(display_name ? std::string_view(*display_name) : std::string_view());
  // The typed key alone decides the mode. A typed name with no key is ignored and the saved
  // identity is used.
  const bool typed = !k.empty();

  auto dir = product::data_dir();
  if (!dir) return dir.failure();

  std::optional<PlayerConfig> identity;
  if (typed) {
    if (n.empty()) return fail("enter both the game key and a callsign, or leave both blank");
    auto key = validate_game_key(k);
    if (!key) return key.failure();
    auto name = validate_display_name(n);
    if (!name) return name.failure();
    identity = PlayerConfig{std::move(*key), std::move(*name)};
  } else {
    // A missing or unreadable player.json leaves identity empty, which leads to an offline start
    // below.
    identity = load_player_config(player_config_path(*dir));
  }

  std::optional<MintedTicket> ticket;
  // Without both a key and a name there is no ticket and the client starts without arguments, but
  // a failed ticket request stops the launch instead of falling back to offline.
  if (identity && !trim(identity->game_key).empty() && !trim(identity->display_name).empty()) {
    auto minted = request_ticket(identity->game_key, identity->display_name);
    if (!minted) return minted.failure();
    ticket = std::move(*minted);
  }

  // Typed values are saved only after the service issued a ticket for them, so a rejected key
  // never replaces the stored one.
  if (typed && ticket) {
    if (auto stored = write_player_config(identity->game_key, identity->display_name); !stored) {
      return stored.failure();
    }
  }

  // This check runs after the ticket is requested, so a damaged install is reported only once any
  // ticket request has succeeded.
  if (install::client_files_damaged()) {
    return fail("client files are incomplete — press CHECK FOR UPDATES while online");
  }
  auto program = install::installed_executable();
  if (!program) return program.failure();

  std::vector<std::string> args;
  if (ticket) {
    // clang-format off
    args = {"--realtime", std::to_string(ticket->port),
            "--host", ticket->host,
            "--ticket-hex", ticket->ticket_hex};
    // clang-format on
  }
  if (auto started = process::start(*program, args); !started) {
    return with_context(started.failure(), "launch failed");
  }
  return {};
}

}  // namespace vq::play
