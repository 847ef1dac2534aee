#pragma once
// Starting the client.

#include <optional>
#include <string>

#include "base/result.hpp"

namespace vq::play {

// Command: null once the client is started.
Status launch_game(const std::optional<std::string>& game_key,
                   const std::optional<std::string>& display_name);

}  // namespace vq::play
