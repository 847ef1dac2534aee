// Asking the ticket service for a ticket, and reading and checking its reply.

#include "play/ticket.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "product/constants.hpp"

namespace vq::play {
namespace {

// The limit covers the whole request, from connecting to the end of the body.
constexpr std::chrono::seconds MINT_REQUEST_TIMEOUT{20};
// The limit is applied both to an announced Content-Length and to the bytes actually received.
constexpr std::size_t MAX_TICKET_RESPONSE_BYTES = 16384;
// ticket_hex must have exactly this many characters, all lowercase hex.
constexpr std::size_t TICKET_HEX_LEN = 362;

std::string mint_base_url() {
  if (auto env = env_text(product::ENV_MINT_URL)) {
    std::string_view base = trim(*env);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.empty()) return std::string(base);
  }
  return product::DEFAULT_MINT_BASE_URL;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// All four members are read, but expires_at is kept as text without any check.
Result<MintedTicket> parse_minted_ticket(std::string_view text) {
  MintedTicket ticket;
  const json::TextField fields[] = {
      {"ticket_hex", true, json::into(ticket.ticket_hex)},
      {"host", true, json::into(ticket.host)},
      {"port", true, json::into(ticket.port)},
      {"expires_at", true, json::into(ticket.expires_at)},
  };
  const Status parsed = json::read_record_text(text, "MintedTicket", fields);
  if (!parsed) return with_context(parsed.failure(), "ticket response parse failed");

  // Length is checked before characters, so a correctly sized ticket with uppercase hex fails only
  // on the second check.
  if (ticket.ticket_hex.size() != TICKET_HEX_LEN) {
    return fail(
        fmt::format("ticket_hex must be {} hex chars, got {}", TICKET_HEX_LEN, ticket.ticket_hex.size()));
  }
  for (const char c : ticket.ticket_hex) {
    if (!is_lower_hex(c)) return fail("ticket_hex must be lowercase hex");
  }
  if (ticket.host.empty()) return fail("ticket response missing host");
  // Port 0 counts as missing, since the default of 0 is also what a zero in the reply gives.
  if (ticket.port == 0) return fail("ticket response missing port");
  // The host goes to the client as a program argument, which a NUL would cut short.
  if (ticket.host.find('\0') != std::string::npos) return fail("ticket response host holds a NUL character");
  return ticket;
}

// Only a string-valued "error" member in a top-level object is considered; a body that is not JSON
// gives none. Statuses 401, 429 and 503 get fixed texts whatever the body says. A 400 gets its own
// text only for "invalid_display_name", so a 400 with {"error":"x"} yields "ticket request failed
// (HTTP 400)".
std::string ticket_error_message(int status, std::string_view text) {
  std::optional<std::string> code;
  if (auto value = json::parse(text); value && value->kind == json::Kind::Object) {
    // Of two members named "error" the later one counts, as for any JSON map.
    for (const auto& member : value->members) {
      if (member.key != "error") continue;
      if (member.value.kind == json::Kind::String) {
        code = member.value.text;
      } else {
        // A later non-string "error" cancels an earlier string one, so that code always reflects
        // the last member.
        code.reset();
      }
    }
  }
  switch (status) {
    case 401:
      return "game key rejected — check the key and try again";
    case 429:
      return "too many ticket requests — wait a few seconds and press PLAY again";
    case 503:
      return "ticket service unavailable — try again shortly";
    case 400:
      if (code == "invalid_display_name") {
        return "server rejected the display name (3-20 letters/numbers, single spaces)";
      }
      break;
    default:
      break;
  }
  return fmt::format("ticket request failed (HTTP {})", status);
}

Result<MintedTicket> request_ticket(std::string_view game_key, std::string_view display_name) {
  const std::string url = mint_base_url() + "/mint/ticket";

  http::ClientOptions options;
  options.user_agent = std::string(product::USER_AGENT);
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(MINT_REQUEST_TIMEOUT);
  auto client = http::Client::build(options);
  if (!client) return with_context(client.failure(), "http client");

  http::Request request;
  request.method = "POST";
  request.url = url;
  // The game key travels only in this header, and the request is marked as carrying a credential.
  request.headers = {{"X-API-Key", std::string(game_key)}, {"Content-Type", "application/json"}};
  request.carries_credential = true;
  request.body = json::write(json::object({{"display_name", json::string(std::string(display_name))}}));

  bool head_seen = false;
  int status = 0;
  std::optional<std::uint64_t> announced_too_large;
  std::string body;
  std::uint64_t body_bytes = 0;
  auto sent = client->send(
      request,
      [&](const http::Head& head) {
        head_seen = true;
        status = head.status;
        // A response that announces too many bytes stops at its head, so none of its body is
        // received.
        if (head.content_length && *head.content_length > MAX_TICKET_RESPONSE_BYTES) {
          announced_too_large = head.content_length;
          return http::Next::Stop;
        }
        return http::Next::Continue;
      },
      [&](std::string_view chunk) {
        // Past the limit only the count grows, so that the real length can be reported without
        // holding more than the limit in memory.
        body_bytes += chunk.size();
        if (body_bytes <= MAX_TICKET_RESPONSE_BYTES) body.append(chunk);
        return http::Next::Continue;
      });
  // A failure before the head came is a failure to send; after it, one while reading the body.
  if (!sent && !head_seen) return with_context(sent.failure(), "ticket request failed");
  // This is checked before any other send failure, so a response stopped at its head reports its
  // announced size whatever the send returned.
  if (announced_too_large) {
    return fail(fmt::format("ticket response too large ({} bytes)", *announced_too_large));
  }
  if (!sent) return with_context(sent.failure(), "ticket response read failed");
  // A body without a Content-Length is caught here from the full count kept by the chunk callback.
  if (body_bytes > MAX_TICKET_RESPONSE_BYTES) {
    return fail(fmt::format("ticket response too large ({} bytes)", body_bytes));
  }

  // Only status 200 is parsed as a ticket; any other status, including other 2xx codes, becomes an
  // error text.
  const std::string text = utf8_lossy(body);
  if (status == 200) return parse_minted_ticket(text);
  return fail(ticket_error_message(status, text));
}

}  // namespace vq::play
