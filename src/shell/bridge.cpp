// What both shells share: the access check, the event plugin and the hand-off to the program's
// command handler.

#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/command/args.hpp"

namespace vq::shell {

Bridge::Bridge(command::Builder builder, const context::AccessTable& table, command::AppHandle& app)
    : builder_(std::move(builder)), table_(table), app_(app) {}

// Access is checked before anything else, so a refused name gets the check's error rather than
// "not found". After that the event plugin is tried, then the program's handler for names outside
// "plugin:".
void Bridge::call(const command::CallSource& source, int page, const std::string& name, json::Value args,
                  command::Responder responder) {
  if (auto allowed = context::check_access(table_, source, name); !allowed) {
    responder.reject(allowed.error());
    return;
  }
  json::clear_positions(args);
  if (name.starts_with("plugin:event|")) {
    event_command(source, page, name, args, responder);
    return;
  }
  // A granted built-in command that this shell does not offer is as unknown as a misspelt name.
  if (!name.starts_with("plugin:") && builder_.handler &&
      builder_.handler(name, std::move(args), responder, app_)) {
    return;
  }
  responder.reject(fmt::format("Command {} not found", name));
}

void Bridge::event_command(const command::CallSource& source, int page, const std::string& name,
                           const json::Value& args, command::Responder& responder) {
  // This is the part of the name after "plugin:event|", for example "listen" or "emit_to".
  const std::string_view command = std::string_view(name).substr(std::string_view("plugin:event|").size());
  if (command == "listen") {
    auto event = command::string_arg(args, command, "event");
    if (!event) return responder.reject(event.error());
    auto handler = command::u64_arg(args, command, "handler");
    if (!handler) return responder.reject(handler.error());
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      // Ids are drawn under the lock from one counter, so each listen call on this bridge gets a
      // new, increasing id.
      id = next_listener_id_++;
      listeners_.push_back(Listener{page, source.window_label, id, *handler, std::move(*event)});
    }
    // The id is returned as the text of a JSON number.
    return responder.resolve(std::to_string(id));
  }
  if (command == "unlisten") {
    auto event = command::string_arg(args, command, "event");
    if (!event) return responder.reject(event.error());
    auto id = command::u64_arg(args, command, "eventId");
    if (!id) return responder.reject(id.error());
    {
      std::lock_guard lock(mutex_);
      // A listener is removed only when both its id and its event match; a wrong event name
      // removes nothing, and the call still resolves null.
      std::erase_if(listeners_, [&](const Listener& l) { return l.id == *id && l.event == *event; });
    }
    return responder.resolve("null");
  }
  // Any other event-plugin command is rejected with the same text as an unknown command.
  if (command != "emit" && command != "emit_to")
    return responder.reject(fmt::format("Command {} not found", name));

  std::optional<std::string> target;
  if (command == "emit_to") {
    auto t = command::string_arg(args, command, "target");
    if (!t) return responder.reject(t.error());
    target = std::move(*t);
  }
  auto event = command::string_arg(args, command, "event");
  if (!event) return responder.reject(event.error());
  // A missing payload is sent as JSON null.
  const json::Value* payload = command::find_arg(args, "payload");
  std::string payload_json = payload ? json::write(*payload) : "null";
  // settle passes on whatever success or failure the app's emit returns.
  if (target) return responder.settle(app_.emit_to(*target, *event, std::move(payload_json)));
  responder.settle(app_.emit(*event, std::move(payload_json)));
}

void Bridge::emit(std::string_view event, const std::string& payload_json, const EventSink& sink) {
  deliver(std::nullopt, event, payload_json, sink);
}

void Bridge::emit_to(std::string_view window_label, std::string_view event, const std::string& payload_json,
                     const EventSink& sink) {
  deliver(window_label, event, payload_json, sink);
}

void Bridge::deliver(const std::optional<std::string_view>& window_label, std::string_view event,
                     const std::string& payload_json, const EventSink& sink) {
  // Targets are copied under the lock and the sink is called after the lock is released, so the
  // sink never runs while mutex_ is held.
  std::vector<std::pair<int, std::uint64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      // Without a window label, every listener for the event is reached; with one, only listeners
      // registered from that window are.
      if (l.event == event && (!window_label || l.window_label == *window_label))
        targets.emplace_back(l.page, l.handler);
    }
  }
  for (const auto& [page, handler] : targets) sink(page, handler, event, payload_json);
}

// Every listener registered from the page is removed at once, whatever its event.
void Bridge::drop_page(int page) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.page == page; });
}

}  // namespace vq::shell
