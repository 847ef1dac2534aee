#pragma once
// The player's identity: game key and callsign, stored in player.json with the key protected.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vq {

struct PlayerConfig {
  std::string game_key;
  std::string display_name;
};

struct PlayerStatus {
  bool key_configured = false;
  std::optional<std::string> display_name;
};

std::optional<PlayerConfig> load_player_config(const std::filesystem::path& path);
Result<std::string> validate_game_key(std::string_view raw);
Result<std::string> validate_display_name(std::string_view name);
Result<PlayerConfig> write_player_config(std::string_view raw_key, std::string_view raw_name);
std::string player_status_json(const PlayerStatus& status);
// Commands.
std::string get_player_status();
Result<std::string> save_player_config(const std::string& game_key, const std::string& display_name);

}  // namespace vq
