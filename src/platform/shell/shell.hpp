#pragma once
// The application shell: one window (or, for tests, none) whose page calls commands by name and
// receives events. Two implementations share this interface: `webkit` (the real window) and
// `headless` (the bridge driver). What both share — the access check, the event plugin, the hand-off
// to the program's command handler — is the Bridge below.

#include <functional>
#include <memory>
#include <mutex>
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
  // Posts an exit request with the code to the event loop; false when it cannot be posted.
  virtual bool request_exit(int code) = 0;
  // The clean-up that runs before the process ends on its own (when an exit request failed).
  virtual void cleanup_before_exit() = 0;
};

// Settles one page call, exactly once: a later answer is ignored.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string payload)>;
  explicit Responder(Deliver deliver);
  void resolve(std::string json_value);  // a JSON value, compact
  void reject(std::string error_text);   // delivered to the page as a JSON string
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
  bool local = true;               // the page is served from the program's own page files
  std::string window_label = "main";
  std::string webview_label = "main";
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling (main) thread until the program ends; returns the exit code.
  virtual int run() = 0;
};

// The part of a shell that both implementations share. Calls and event listeners of all pages go
// through it; the implementation supplies how to deliver an event to one page.
class Bridge {
 public:
  // `deliver_event(listener_page, handler_id, event, payload_json)`.
  using EventSink = std::function<void(int page, std::uint64_t handler, std::string_view event,
                                       const std::string& payload_json)>;

  Bridge(Builder builder, const context::AccessTable& table, AppHandle& app);

  // One page call: the access check for built-in ("plugin:") names and for pages that are not local,
  // the event plugin's commands (`listen`, `unlisten`, `emit`, `emit_to`), the program's handler, and
  // "Command {} not found" for the rest. `page` identifies the calling page for its listeners.
  void call(const CallSource& source, int page, const std::string& name, json::Value args, Responder responder);

  // Delivers an event to every listener of every page through `sink`.
  void emit(std::string_view event, const std::string& payload_json, const EventSink& sink);

  // Forgets the listeners of a page that went away (reloaded or closed).
  void drop_page(int page);

 private:
  struct Listener {
    int page;
    std::uint64_t id;
    std::string event;
  };
  Builder builder_;
  const context::AccessTable& table_;
  AppHandle& app_;
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace vq::shell
