#pragma once
// The application shell: one window (or, for tests, none) whose page calls commands by name and
// receives events. Two implementations share this interface: `webkit` (the real window) and
// `headless` (the bridge driver). What both share — the access check, the event plugin, the hand-off
// to the program's command handler, the reading of command arguments — is the Bridge below.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "platform/json/json.hpp"

namespace vq::context {
struct AccessTable;
}

namespace vq::shell {

// What command bodies get of the application: events to every page and the exit request.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Queues the event for every open page and returns at once; it never waits for a page.
  virtual Status emit(std::string_view event, std::string payload_json) = 0;
  // Queues the event for the pages of the window `window_label` only. Only the page side of the event
  // plugin uses it; the default reaches no page.
  virtual Status emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    (void)window_label, (void)event, (void)payload_json;
    return {};
  }
  // Posts an exit request with the code to the event loop; false when it cannot be posted.
  virtual bool request_exit(int code) = 0;
  // The clean-up that runs before the process ends on its own (when an exit request failed).
  virtual void cleanup_before_exit() = 0;
};

// Settles one page call, exactly once: a later answer is ignored. Copies share the one answer, so a
// copy may be handed to a task while the shell keeps another.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string payload)>;
  explicit Responder(Deliver deliver);
  void resolve(std::string json_value);  // a JSON value, compact
  void reject(std::string error_text);   // delivered to the page as a JSON string
  // Settles the call from a result: its value (compact JSON) or its error text.
  void settle(Result<std::string> answer);
  // Settles with null on success, with the error text on failure.
  void settle(const Status& status);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The program's command handler: takes the call and returns true, or false when the name is none of
// its commands (the shell then answers "Command {} not found").
using CommandHandler =
    std::function<bool(const std::string& name, json::Value args, Responder responder, AppHandle& app)>;

// Before the application is built: the managed state (kept alive until the process ends) and the
// command handler.
struct Builder {
  std::vector<std::shared_ptr<void>> managed;
  CommandHandler handler;

  template <class T>
  T& manage(std::shared_ptr<T> state) {
    managed.push_back(state);
    return *state;
  }
};

// Where a page call comes from, for the access check.
struct CallSource {
  bool local = true;  // the page is served from the program's own page files
  std::string url;    // the page's address (what a remote origin pattern is matched against)
  std::string window_label = "main";
  std::string webview_label = "main";
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling (main) thread until the program ends; returns the exit code.
  virtual int run() = 0;
};

// ---- Command arguments --------------------------------------------------------------------------
// A call's arguments are one JSON object of named members (read with positions cleared, so reasons
// carry none). Failures read "invalid args `{key}` for command `{command}`: {reason}"; the reason for
// a missing required member is "command {command} missing required key {key}".

// The member `key` of the argument object (of two equal keys the later one), or null when missing.
const json::Value* find_arg(const json::Value& args, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// A required text: present as a JSON string.
Result<std::string> string_arg(const json::Value& args, std::string_view command, std::string_view key);
// An optional text: missing or null is absent, a JSON string present, anything else refused.
Result<std::optional<std::string>> optional_string_arg(const json::Value& args, std::string_view command,
                                                       std::string_view key);
// A required unsigned integer.
Result<std::uint64_t> u64_arg(const json::Value& args, std::string_view command, std::string_view key);

// ---- The shared bridge --------------------------------------------------------------------------

// The part of a shell that both implementations share. Calls and event listeners of all pages go
// through it; the implementation supplies how to deliver an event to one page.
class Bridge {
 public:
  // `sink(page, handler_id, event, payload_json)`: hands one event to one listener of one page. It is
  // called on the emitting thread, outside the bridge's lock, once per listener, in emission order.
  using EventSink = std::function<void(int page, std::uint64_t handler, std::string_view event,
                                       const std::string& payload_json)>;

  // The table must outlive the bridge; the app handle is what built-in and program commands emit to.
  Bridge(Builder builder, const context::AccessTable& table, AppHandle& app);

  // One page call: the access check for built-in ("plugin:") names and for pages that are not local,
  // the event plugin's commands (`listen`, `unlisten`, `emit`, `emit_to`), the program's handler, and
  // "Command {} not found" for the rest. `page` identifies the calling page for its listeners. It
  // never blocks: the program's commands run as tasks of their own.
  void call(const CallSource& source, int page, const std::string& name, json::Value args,
            Responder responder);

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
  void event_command(const CallSource& source, int page, const std::string& name, const json::Value& args,
                     Responder& responder);
  void deliver(const std::optional<std::string_view>& window_label, std::string_view event,
               const std::string& payload_json, const EventSink& sink);

  Builder builder_;
  const context::AccessTable& table_;
  AppHandle& app_;
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

// ---- The headless shell -------------------------------------------------------------------------

// The shell of the bridge driver: no window, one page in the window "main" standing for the real one.
// It reads one request per line from `in_fd` and writes answers, events and the exit request as lines
// to `out_fd` (the line protocol of the bridge driver). Every event the program emits is written once,
// whether or not a listener asked for it. `run` ends at the end of input once every running call is
// answered (exit code 0), or at an exit request with its code.
std::unique_ptr<Application> make_headless(Builder builder, std::unique_ptr<context::AccessTable> table,
                                           int in_fd, int out_fd);

}  // namespace vq::shell
