#pragma once
// The player's identity: game key and callsign, stored in player.json with the key protected.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::play {

struct PlayerConfig {
  std::string game_key;
  std::string display_name;
};

struct PlayerStatus {
  bool key_configured = false;
  std::optional<std::string> display_name;
};

// player.json in the given data folder.
std::filesystem::path player_config_path(const std::filesystem::path& data_folder);
// The stored identity with the key in plain text; nothing when the file is missing, unreadable, not
// a valid record, or its protected key does not decrypt for this user.
std::optional<PlayerConfig> load_player_config(const std::filesystem::path& path);
// The record in the text of player.json, read in one pass, its key as stored (protected or plain); the
// failure is the reader's message for the first violation in the text.
Result<PlayerConfig> read_player_config(std::string_view text);
// The identity in the text of player.json, its key unprotected; nothing when it is no identity.
std::optional<PlayerConfig> parse_player_config(std::string_view text);
Result<std::string> validate_game_key(std::string_view raw);
Result<std::string> validate_display_name(std::string_view name);
// Checks both values, protects the key and replaces player.json as a whole (a temporary file in the
// same folder, flushed, then renamed over it), so that a crash never leaves a partial identity.
// Returns the stored pair with the key in plain text.
Result<PlayerConfig> write_player_config(std::string_view raw_key, std::string_view raw_name);
std::string player_status_json(const PlayerStatus& status);
// Commands. The page learns only whether a key is stored, never the key.
std::string get_player_status();
Result<std::string> save_player_config(const std::string& game_key, const std::string& display_name);

}  // namespace vq::play
