// The player's game key and callsign: checked, saved in player.json and read back.

#include "play/identity.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/json/json.hpp"
#include "platform/protect/protect.hpp"
#include "product/data_dir.hpp"

namespace vq::play {
namespace {

// These bounds are in bytes on the trimmed key. Since only printable ASCII (0x21 to 0x7E) passes,
// bytes and characters coincide.
constexpr std::size_t MIN_GAME_KEY_BYTES = 8;
constexpr std::size_t MAX_GAME_KEY_BYTES = 256;
// These bounds are in bytes, but only ASCII letters, digits and spaces pass, so bytes are
// characters: "Ace" (3) passes and "Al" (2) fails.
constexpr std::size_t MIN_DISPLAY_NAME_BYTES = 3;
constexpr std::size_t MAX_DISPLAY_NAME_BYTES = 20;
// Names are compared whole against the ASCII-lowercased name, so "Admin" and "SYSTEM" are refused
// while "admin2" passes.
constexpr std::array<std::string_view, 5> RESERVED_DISPLAY_NAMES = {"admin", "system", "server", "moderator",
                                                                    "administrator"};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The file as the player's identity is stored: the indented form, no line feed after the brace.
std::string render_player_file(std::string_view protected_key, std::string_view name) {
  // json::quote escapes both values, and the doubled braces are fmt's way of writing a literal
  // brace.
  return fmt::format("{{\n  \"game_key\": {},\n  \"display_name\": {}\n}}", json::quote(protected_key),
                     json::quote(name));
}

// A key of only whitespace counts as not configured. An empty name leaves display_name unset,
// which player_status_json writes as null.
PlayerStatus status_of(const PlayerConfig& config) {
  PlayerStatus status;
  status.key_configured = !trim(config.game_key).empty();
  if (!config.display_name.empty()) status.display_name = config.display_name;
  return status;
}

}  // namespace

std::filesystem::path player_config_path(const std::filesystem::path& data_folder) {
  return data_folder / "player.json";
}

// A file that cannot be read gives nothing, just as a file that does not parse does.
std::optional<PlayerConfig> load_player_config(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return parse_player_config(*bytes);
}

Result<PlayerConfig> read_player_config(std::string_view text) {
  PlayerConfig config;
  const json::TextField fields[] = {
      {"game_key", true, json::into(config.game_key)},
      {"display_name", true, json::into(config.display_name)},
  };
  const Status read = json::read_record_text(text, "PlayerConfig", fields);
  if (!read) return read.failure();
  return config;
}

std::optional<PlayerConfig> parse_player_config(std::string_view text) {
  // Text that is not valid UTF-8 is refused before any JSON reading.
  if (!is_valid_utf8(text)) return std::nullopt;
  auto read = read_player_config(text);
  if (!read) return std::nullopt;
  PlayerConfig config = std::move(*read);

  // A key written by hand is plain and is used as it stands; the next save protects it.
  if (protect::is_protected(config.game_key)) {
    // A protected key that does not unprotect makes the whole file count as no identity, not as an
    // identity without a key.
    auto plain = protect::unprotect(config.game_key);
    if (!plain) return std::nullopt;
    config.game_key = std::move(*plain);
  }
  return config;
}

// The key is trimmed first and the length checked after, so "  abcdefgh " has 8 bytes, passes, and
// is returned trimmed. Any byte outside printable ASCII is refused, including inner spaces and
// every byte of a multi-byte UTF-8 character.
Result<std::string> validate_game_key(std::string_view raw) {
  const std::string_view k = trim(raw);
  if (k.size() < MIN_GAME_KEY_BYTES) return fail("game key looks too short — paste the full kvt_game_… key");
  if (k.size() > MAX_GAME_KEY_BYTES) return fail("game key looks too long");
  for (const char c : k) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return fail("game key contains whitespace or invalid characters");
  }
  return std::string(k);
}

// The name is not trimmed, so a leading or trailing space fails the first/last-character check.
// Length is checked first, so "  " reports the length rule rather than the character rule.
Result<std::string> validate_display_name(std::string_view name) {
  if (name.size() < MIN_DISPLAY_NAME_BYTES) {
    return fail(fmt::format("display name must be at least {} characters", MIN_DISPLAY_NAME_BYTES));
  }
  if (name.size() > MAX_DISPLAY_NAME_BYTES) {
    return fail(fmt::format("display name must be at most {} characters", MAX_DISPLAY_NAME_BYTES));
  }
  if (!is_ascii_alnum(name.front()) || !is_ascii_alnum(name.back())) {
    return fail("display name must start and end with a letter or number");
  }
  // A single inner space passes, but the second of two adjacent spaces fails: "Ace  One" fails at
  // index 4.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ') {
      if (i > 0 && name[i - 1] == ' ') return fail("display name cannot contain double spaces");
    } else if (!is_ascii_alnum(name[i])) {
      return fail("display name may contain only ASCII letters, numbers, and single spaces");
    }
  }
  const std::string lowered = ascii_lower(name);
  for (const auto reserved : RESERVED_DISPLAY_NAMES) {
    if (lowered == reserved) return fail("that display name is reserved");
  }
  return std::string(name);
}

// The data folder is resolved and created before the inputs are checked, so a folder failure is
// reported even when the inputs are also bad.
Result<PlayerConfig> write_player_config(std::string_view raw_key, std::string_view raw_name) {
  auto dir = product::data_dir();
  if (!dir) return dir.failure();
  const auto target = player_config_path(*dir);
  auto key = validate_game_key(raw_key);
  if (!key) return key.failure();
  auto name = validate_display_name(raw_name);
  if (!name) return name.failure();

  // Only the protected form reaches the disk; the returned config keeps the plain key.
  auto sealed = protect::protect(*key);
  if (!sealed) return with_context(sealed.failure(), "write player config");
  // Replaced as a whole, so that a crash during the save never leaves a partial identity.
  const std::string file = render_player_file(*sealed, *name);
  if (auto written = with_context(replace_whole_file(target, file), "write player config"); !written) {
    return written.failure();
  }
  return PlayerConfig{std::move(*key), std::move(*name)};
}

// display_name is quoted when present, else written as the JSON literal null.
std::string player_status_json(const PlayerStatus& status) {
  return fmt::format("{{\"key_configured\":{},\"display_name\":{}}}",
                     status.key_configured ? "true" : "false",
                     status.display_name ? json::quote(*status.display_name) : "null");
}

// Every failure (no folder, no file, bad file) yields the default status of no key and a null
// name, never an error.
std::string get_player_status() {
  PlayerStatus status;
  if (auto dir = product::data_dir()) {
    if (auto config = load_player_config(player_config_path(*dir))) status = status_of(*config);
  }
  return player_status_json(status);
}

// The reply is built from the stored config, so the caller sees whether a key exists and the name,
// never the key.
Result<std::string> save_player_config(const std::string& game_key, const std::string& display_name) {
  auto stored = write_player_config(game_key, display_name);
  if (!stored) return stored.failure();
  return player_status_json(status_of(*stored));
}

}  // namespace vq::play
