// The page's seven commands by name, each handed to the area that answers it.

#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "platform/command/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "play/identity.hpp"
#include "play/launch.hpp"
#include "play/ticket.hpp"
#include "update/check.hpp"
#include "update/client.hpp"
#include "update/launcher.hpp"

namespace vq::app {
namespace {

using command::Responder;

// One command: reads its arguments (in the order of the command table), runs its body and settles
// the call. A failed argument settles the call before the body runs.
struct Command {
  std::string_view name;
  void (*run)(const json::Value& args, Responder& responder, state::AppState& state, command::AppHandle& app);
};

constexpr Command COMMANDS[] = {
    {"get_status", [](const json::Value&, Responder& r, state::AppState& state,
                      command::AppHandle&) { r.resolve(state::get_status(state)); }},
    {"check_for_updates", [](const json::Value&, Responder& r, state::AppState& state,
                             command::AppHandle&) { r.settle(update::check_for_updates(state)); }},
    {"apply_launcher_update",
     [](const json::Value&, Responder& r, state::AppState& state, command::AppHandle& app) {
       r.settle(update::apply_launcher_update(state, app));
     }},
    {"download_client", [](const json::Value&, Responder& r, state::AppState& state,
                           command::AppHandle& app) { r.settle(update::download_client(state, app)); }},
    {"launch_game",
     [](const json::Value& args, Responder& r, state::AppState&, command::AppHandle&) {
       auto game_key = command::optional_string_arg(args, "launch_game", "gameKey");
       if (!game_key) return r.reject(game_key.error());
       auto display_name = command::optional_string_arg(args, "launch_game", "displayName");
       if (!display_name) return r.reject(display_name.error());
       r.settle(play::launch_game(*game_key, *display_name));
     }},
    {"get_player_status", [](const json::Value&, Responder& r, state::AppState&,
                             command::AppHandle&) { r.resolve(play::get_player_status()); }},
    {"save_player_config",
     [](const json::Value& args, Responder& r, state::AppState&, command::AppHandle&) {
       auto game_key = command::string_arg(args, "save_player_config", "gameKey");
       if (!game_key) return r.reject(game_key.error());
       auto display_name = command::string_arg(args, "save_player_config", "displayName");
       if (!display_name) return r.reject(display_name.error());
       r.settle(play::save_player_config(*game_key, *display_name));
     }},
};

}  // namespace

command::CommandHandler invoke_handler(std::shared_ptr<state::AppState> state) {
  return [state](const std::string& name, json::Value args, Responder responder, command::AppHandle& app) {
    const Command* command = nullptr;
    for (const auto& c : COMMANDS) {
      if (c.name == name) command = &c;
    }
    if (!command) return false;
    // A call whose thread cannot start runs on this one: it is never refused for want of a thread.
    runtime::spawn([state, command, args = std::move(args), responder, &app]() mutable {
      json::clear_positions(args);
      // A body that throws would end the whole process from its thread; the call fails instead
      // (a lock it held stays poisoned).
      try {
        command->run(args, responder, *state, app);
      } catch (const std::exception& e) {
        responder.reject(fmt::format("task panicked: {}", e.what()));
      } catch (...) {
        responder.reject("task panicked");
      }
    });
    return true;
  };
}

}  // namespace vq::app
