#pragma once
// What a command sees of the application shell: the handle it emits events and asks for the exit
// through, the responder it answers with, and what a shell is built from. The shells themselves live
// in shell/.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/json/json.hpp"

namespace vq::command {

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

}  // namespace vq::command
