#pragma once
// The application shell: one window (or, for tests, none) whose page calls commands by name and
// receives events. Two implementations share this interface: `webkit` (the real window) and
// `headless` (the bridge driver). What both share — the access check, the event plugin and the
// hand-off to the program's command handler — is the Bridge below.
//
// The page side of the event plugin, as both shells speak it:
// - "plugin:event|listen" {"event": NAME, "handler": N}: subscribes the page's callback N to the event
//   NAME; answers the listener's id (an integer).
// - "plugin:event|unlisten" {"event": NAME, "eventId": ID}: drops that listener; answers null.
// - "plugin:event|emit" {"event": NAME, "payload": VALUE}: emits the event to every page; answers null.
// - "plugin:event|emit_to" {"target": LABEL, "event": NAME, "payload": VALUE}: emits it to the pages
//   of the window LABEL only; answers null.
// An event reaches a page as (handler N, event NAME, payload), once per listener.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access.hpp"
#include "platform/command/command.hpp"
#include "platform/json/json.hpp"

namespace vq::shell {

// The part of a shell that both implementations share. Calls and event listeners of all pages go
// through it; the implementation supplies how to deliver an event to one page.
class Bridge {
 public:
  // `sink(page, handler_id, event, payload_json)`: hands one event to one listener of one page. It is
  // called on the emitting thread, outside the bridge's lock, once per listener, in emission order.
  using EventSink = std::function<void(int page, std::uint64_t handler, std::string_view event,
                                       const std::string& payload_json)>;

  // The table must outlive the bridge; the app handle is what built-in and program commands emit to.
  Bridge(command::Builder builder, const context::AccessTable& table, command::AppHandle& app);

  // One page call: the access check for built-in ("plugin:") names and for pages that are not local,
  // the event plugin's commands (`listen`, `unlisten`, `emit`, `emit_to`), the program's handler, and
  // "Command {} not found" for the rest. `page` identifies the calling page for its listeners. It
  // never blocks: the program's commands run as tasks of their own.
  void call(const command::CallSource& source, int page, const std::string& name, json::Value args,
            command::Responder responder);

  // Delivers an event to every listener of `event` on every page through `sink`.
  void emit(std::string_view event, const std::string& payload_json, const EventSink& sink);
  // The same for the listeners on pages of the window `window_label`.
  void emit_to(std::string_view window_label, std::string_view event, const std::string& payload_json,
               const EventSink& sink);

  // Forgets the listeners of a page that went away (reloaded or closed).
  void drop_page(int page);

 private:
  struct Listener {
    int page;
    std::string window_label;
    std::uint64_t id;
    std::uint64_t handler;
    std::string event;
  };
  void event_command(const command::CallSource& source, int page, const std::string& name,
                     const json::Value& args, command::Responder& responder);
  void deliver(const std::optional<std::string_view>& window_label, std::string_view event,
               const std::string& payload_json, const EventSink& sink);

  command::Builder builder_;
  const context::AccessTable& table_;
  command::AppHandle& app_;
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace vq::shell
