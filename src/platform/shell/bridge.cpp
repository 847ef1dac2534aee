// What both shells share: the responder, the reading of command arguments, the access check, the
// event plugin and the hand-off to the program's command handler.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "context/access.hpp"
#include "platform/shell/shell.hpp"

namespace vq::shell {

// Shared by every copy of one Responder, so the answered mark is common to all of them and to
// whichever thread settles first.
struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// exchange returns the earlier mark: the first caller on any copy sees false and delivers; every
// later resolve or reject sees true and returns, so deliver runs at most once.
void Responder::resolve(std::string json_value) {
  if (state_->answered.exchange(true)) return;
  state_->deliver(true, std::move(json_value));
}

void Responder::reject(std::string error_text) {
  if (state_->answered.exchange(true)) return;
  state_->deliver(false, std::move(error_text));
}

void Responder::settle(Result<std::string> answer) {
  if (answer) {
    resolve(std::move(*answer));
  } else {
    reject(answer.error());
  }
}

// A successful Status has no value, so the call is answered with the JSON literal null.
void Responder::settle(const Status& status) {
  if (status) {
    resolve("null");
  } else {
    reject(status.error());
  }
}

// The loop does not stop at a match, so of duplicate keys the last one wins: for {"a":1,"a":2} the
// key "a" gives 2. Arguments that are not an object have no members, and the answer is null.
const json::Value* find_arg(const json::Value& args, std::string_view key) {
  const json::Value* found = nullptr;
  if (args.kind != json::Kind::Object) return found;
  for (const auto& m : args.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

// The member, or the missing-argument failure.
Result<const json::Value*> required_arg(const json::Value& args, std::string_view command,
                                        std::string_view key) {
  // A missing member becomes the reason "command C missing required key K", wrapped in the common
  // invalid-args text.
  if (const json::Value* v = find_arg(args, key)) return v;
  return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

// A successful read passes through unchanged; a failed one keeps the reader's error text as the
// reason and adds the key and command.
template <class T>
Result<T> with_arg_context(Result<T> read, std::string_view command, std::string_view key) {
  if (read) return read;
  return fail(invalid_args(key, command, read.error()));
}

}  // namespace

Result<std::string> string_arg(const json::Value& args, std::string_view command, std::string_view key) {
  auto v = required_arg(args, command, key);
  if (!v) return v.failure();
  return with_arg_context(json::read_string(**v), command, key);
}

Result<std::optional<std::string>> optional_string_arg(const json::Value& args, std::string_view command,
                                                       std::string_view key) {
  const json::Value* v = find_arg(args, key);
  // Only a missing member is absent without a failure here; a present member, null included, is
  // left to json::read_optional_string.
  if (!v) return std::optional<std::string>();
  return with_arg_context(json::read_optional_string(*v), command, key);
}

Result<std::uint64_t> u64_arg(const json::Value& args, std::string_view command, std::string_view key) {
  auto v = required_arg(args, command, key);
  if (!v) return v.failure();
  return with_arg_context(json::read_u64(**v), command, key);
}

Bridge::Bridge(Builder builder, const context::AccessTable& table, AppHandle& app)
    : builder_(std::move(builder)), table_(table), app_(app) {}

void Bridge::call(const CallSource& source, int page, const std::string& name, json::Value args,
                  Responder responder) {
  // The access check comes first, so a refused call never reaches the event plugin or the
  // program's handler.
  if (auto allowed = context::check_access(table_, source, name); !allowed) {
    responder.reject(allowed.error());
    return;
  }
  // Positions are cleared before any argument is read, so no failure reason carries them.
  json::clear_positions(args);
  // Event-plugin names are answered here and never handed to the program's handler.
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

void Bridge::event_command(const CallSource& source, int page, const std::string& name,
                           const json::Value& args, Responder& responder) {
  // Strips the plugin prefix: "plugin:event|emit_to" gives "emit_to", which is also the command
  // named in argument failures.
  const std::string_view command = std::string_view(name).substr(std::string_view("plugin:event|").size());
  if (command == "listen") {
    auto event = string_arg(args, command, "event");
    if (!event) return responder.reject(event.error());
    auto handler = u64_arg(args, command, "handler");
    if (!handler) return responder.reject(handler.error());
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      // The id is taken under the lock, so ids are unique and rise from 1. It is answered as
      // decimal text, which the page reads as a JSON integer.
      id = next_listener_id_++;
      listeners_.push_back(Listener{page, source.window_label, id, *handler, std::move(*event)});
    }
    return responder.resolve(std::to_string(id));
  }
  if (command == "unlisten") {
    auto event = string_arg(args, command, "event");
    if (!event) return responder.reject(event.error());
    auto id = u64_arg(args, command, "eventId");
    if (!id) return responder.reject(id.error());
    {
      std::lock_guard lock(mutex_);
      // Only a listener that matches both the id and the event is removed. The page is not
      // checked, and an unknown id still answers null.
      std::erase_if(listeners_, [&](const Listener& l) { return l.id == *id && l.event == *event; });
    }
    return responder.resolve("null");
  }
  if (command != "emit" && command != "emit_to")
    return responder.reject(fmt::format("Command {} not found", name));

  std::optional<std::string> target;
  if (command == "emit_to") {
    // The target is read before the event, so when both are missing, the missing target is the
    // failure reported.
    auto t = string_arg(args, command, "target");
    if (!t) return responder.reject(t.error());
    target = std::move(*t);
  }
  auto event = string_arg(args, command, "event");
  if (!event) return responder.reject(event.error());
  const json::Value* payload = find_arg(args, "payload");
  // A missing payload is emitted as JSON null; a present one is written out again as compact JSON.
  std::string payload_json = payload ? json::write(*payload) : "null";
  // Emitting goes through the app handle, so the shell decides how pages get the event, and its
  // Status settles this call.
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
  // The targets are copied under the lock and the sink is called after it is released. A sink that
  // calls back into the bridge (listen, drop_page) would otherwise deadlock on the non-recursive
  // mutex.
  std::vector<std::pair<int, std::uint64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      // With no window label, listeners in every window match.
      if (l.event == event && (!window_label || l.window_label == *window_label))
        targets.emplace_back(l.page, l.handler);
    }
  }
  for (const auto& [page, handler] : targets) sink(page, handler, event, payload_json);
}

void Bridge::drop_page(int page) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.page == page; });
}

}  // namespace vq::shell
