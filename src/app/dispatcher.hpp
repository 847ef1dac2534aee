#pragma once
// The command dispatcher: the page's seven commands by exact name.

#include <memory>

#include "platform/command/command.hpp"
#include "state/app_state.hpp"

namespace vq::app {

// The shell's command handler over the seven commands; each call runs as a task of its own.
command::CommandHandler invoke_handler(std::shared_ptr<state::AppState> state);

}  // namespace vq::app
