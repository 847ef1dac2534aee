// Saves two identities in turn until it is killed; the data and configuration folders come from the
// environment, as for the launcher.
#include <cstdio>

#include "play/identity.hpp"

int main() {
  for (;;) {
    for (const auto& [key, name] :
         {std::pair{"kvt_game_second_pair", "Bravo Two"}, std::pair{"kvt_game_first_pair", "Alpha One"}}) {
      if (auto r = vq::play::write_player_config(key, name); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
      }
    }
  }
}
