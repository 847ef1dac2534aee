// The headless shell: the bridge without a window. Requests arrive as lines on one file descriptor,
// answers, events and the exit request leave as lines on another. The reading thread only parses a
// line and hands it to the bridge; the program's commands run as tasks of their own, so a slow
// command never holds up the next line.
//
// A request is {"id":ID,"cmd":NAME,"args":{...}}; the id may be any JSON value and comes back as it
// stands, and missing args count as an empty object. So that tests reach every branch of the access
// check, a request may also say where it comes from: "origin" ("local", the default, or "remote" for a
// page the shell did not serve), "url" (that page's address), "window" (the label of the calling
// window, default "main") and "webview" (the label of its web view, default the window's label).
// A line that is no JSON object, or has no id, cannot be answered: it is reported on standard error.

#include "shell/headless.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "platform/command/args.hpp"
#include "shell/bridge.hpp"

namespace vq::shell {
namespace {

// What another thread tells the reading loop through the wake pipe. Eight bytes, so that a write
// is atomic and a read never sees half a message.
struct Wake {
  std::int32_t kind;  // 'x': exit request, 'd': the last running call was answered
  std::int32_t code;
};

class Headless final : public command::Application, public command::AppHandle {
 public:
  Headless(command::Builder builder, std::unique_ptr<context::AccessTable> table, int in_fd, int out_fd)
      : table_(std::move(table)), bridge_(std::move(builder), *table_, *this), in_(in_fd), out_(out_fd) {
    if (int ends[2]; ::pipe2(ends, O_CLOEXEC) == 0) {
      wake_read_ = UniqueFd(ends[0]);
      wake_write_ = UniqueFd(ends[1]);
    } else {
      wake_error_ = errno;  // kept for run(), by when errno may say something else
    }
  }

  int run() override {
    if (!wake_read_.valid()) {
      std::fputs(
          fmt::format("bridge-driver: cannot create wake pipe: {}\n", os_error_text(wake_error_)).c_str(),
          stderr);
      return 101;
    }
    // A test that stops reading must not kill the driver in the middle of a command.
    std::signal(SIGPIPE, SIG_IGN);
    std::string pending;
    bool eof = false;
    for (;;) {
      if (eof) {
        std::lock_guard lock(mutex_);
        if (running_ == 0) return 0;
      }
      pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {in_, POLLIN, 0}};
      if (::poll(fds, eof ? 1 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 101;
      }
      if (fds[0].revents & POLLIN) {
        Wake wake{};
        const ssize_t n = ::read(wake_read_.get(), &wake, sizeof wake);
        if (n == sizeof wake && wake.kind == 'x') exit_now(wake.code);
      }
      if (!eof && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[65536];
        const ssize_t n = ::read(in_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          eof = true;
          if (!pending.empty()) handle_line(pending);  // a last line without its line feed
          pending.clear();
          continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          handle_line(std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
      }
    }
  }

  Status emit(std::string_view event, std::string payload_json) override {
    write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", json::quote(event), payload_json));
    return {};
  }

  Status emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override {
    // The driver's one page sits in the window "main".
    if (window_label == "main") return emit(event, std::move(payload_json));
    return {};
  }

  bool request_exit(int code) override { return post(Wake{'x', code}); }

  void cleanup_before_exit() override {}

 private:
  bool post(Wake wake) {
    for (;;) {
      const ssize_t n = ::write(wake_write_.get(), &wake, sizeof wake);
      if (n == sizeof wake) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  [[noreturn]] void exit_now(int code) {
    std::lock_guard lock(out_mutex_);
    (void)write_all(out_, fmt::format("{{\"exit\":{}}}\n", code));
    // Running tasks are dropped with the process, as when a window's event loop ends.
    ::_exit(code);
  }

  void write_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(out_mutex_);
    // A write that fails is not reported: the reader went away, and nothing is left to tell.
    (void)write_all(out_, line);
  }

  void complain(std::string_view what) {
    std::fputs(fmt::format("bridge-driver: {}\n", what).c_str(), stderr);
  }

  void handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto request = json::parse(line);
    if (!request) return complain("unreadable request: " + request.error());
    if (request->kind != json::Kind::Object) return complain("a request is a JSON object");
    const json::Value* id = command::find_arg(*request, "id");
    if (!id) return complain("request without an id");
    std::string id_json = json::write(*id);
    command::Responder responder([this, id_json](bool ok, std::string payload) {
      write_line(ok ? fmt::format("{{\"id\":{},\"ok\":{}}}", id_json, payload)
                    : fmt::format("{{\"id\":{},\"err\":{}}}", id_json, json::quote(payload)));
      std::lock_guard lock(mutex_);
      if (--running_ == 0) post(Wake{'d', 0});
    });
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }

    const json::Value* cmd = command::find_arg(*request, "cmd");
    if (!cmd || cmd->kind != json::Kind::String) return responder.reject("request without a command name");
    command::CallSource source;
    if (const json::Value* origin = command::find_arg(*request, "origin")) {
      if (origin->kind != json::Kind::String || (origin->text != "local" && origin->text != "remote")) {
        return responder.reject("origin is \"local\" or \"remote\"");
      }
      source.local = origin->text == "local";
    }
    if (const json::Value* url = command::find_arg(*request, "url"); url && url->kind == json::Kind::String)
      source.url = url->text;
    if (const json::Value* window = command::find_arg(*request, "window")) {
      if (window->kind != json::Kind::String) return responder.reject("window is a label");
      source.window_label = source.webview_label = window->text;
    }
    if (const json::Value* webview = command::find_arg(*request, "webview")) {
      if (webview->kind != json::Kind::String) return responder.reject("webview is a label");
      source.webview_label = webview->text;
    }
    const json::Value* args = command::find_arg(*request, "args");
    bridge_.call(source, 0, cmd->text, args ? *args : json::object({}), responder);
  }

  std::unique_ptr<context::AccessTable> table_;
  Bridge bridge_;
  int in_;
  int out_;
  UniqueFd wake_read_, wake_write_;  // the wake pipe
  int wake_error_ = 0;               // why it could not be made
  std::mutex out_mutex_;
  std::mutex mutex_;
  int running_ = 0;  // calls handed to the bridge and not yet answered
};

}  // namespace

std::unique_ptr<command::Application> make_headless(command::Builder builder,
                                                    std::unique_ptr<context::AccessTable> table, int in_fd,
                                                    int out_fd) {
  return std::make_unique<Headless>(std::move(builder), std::move(table), in_fd, out_fd);
}

}  // namespace vq::shell
