// The JSON reader is the front door for every file and every server reply: whatever the bytes, it
// answers a value or one positioned text, and the records read from it never crash. The records are
// read in one pass, and the first violation in the text decides: a record read without error has no
// syntax fault anywhere, and a record that fails does so no later than the first syntax fault, with
// that very fault unless a fault of the record's own comes first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "install/record.hpp"
#include "manifest/manifest.hpp"
#include "platform/json/json.hpp"
#include "play/identity.hpp"
#include "play/ticket.hpp"

namespace {

// The line and column at the end of a failure text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> position_of(const std::string& error) {
  const std::size_t at = error.rfind(" at line ");
  if (at == std::string::npos) return std::nullopt;
  unsigned long long line = 0, column = 0;
  if (std::sscanf(error.c_str() + at, " at line %llu column %llu", &line, &column) != 2) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{line, column};
}

bool is_record_fault(std::string_view error) {
  for (std::string_view prefix : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `",
                                  "duplicate field `", "trailing characters at "}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

// `record_error` is the reading failure of a record, empty when the record was read.
void check_first_violation(const vq::Result<vq::json::Value>& tree, const std::string& record_error) {
  if (record_error.empty()) {
    if (!tree.ok()) std::abort();
    return;
  }
  const auto record_at = position_of(record_error);
  if (!record_at) std::abort();
  if (tree.ok()) {
    if (!is_record_fault(record_error)) std::abort();
    return;
  }
  if (*record_at > *position_of(tree.error())) std::abort();
  if (record_error != tree.error() && !is_record_fault(record_error)) std::abort();
}

template <class T>
std::string error_of(const vq::Result<T>& result) {
  return result.ok() ? std::string() : result.error();
}

}  // namespace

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

  auto manifest = vq::manifest::read_manifest(input);
  check_first_violation(value, error_of(manifest));
  if (manifest.ok()) (void)vq::manifest::validate_manifest(*manifest);
  check_first_violation(value, error_of(vq::install::parse_install_meta(input)));
  check_first_violation(value, error_of(vq::play::read_player_config(input)));
  (void)vq::play::parse_player_config(input);

  auto ticket = vq::play::parse_minted_ticket(input);
  // The ticket's checks after reading have texts of their own; its reading failures have a prefix.
  constexpr std::string_view PARSE_FAILED = "ticket response parse failed: ";
  const std::string ticket_error = error_of(ticket);
  check_first_violation(value, ticket_error.starts_with(PARSE_FAILED)
                                   ? ticket_error.substr(PARSE_FAILED.size())
                                   : std::string());
  // A ticket that passes its checks is what the client's command line is built from.
  if (ticket.ok() && (ticket->ticket_hex.size() != 362 || ticket->port == 0 || ticket->host.empty()))
    std::abort();
  return 0;
}
