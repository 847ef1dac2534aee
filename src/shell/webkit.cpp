// The window shell. Everything here runs on the main thread, except AppHandle::emit and the
// responders' deliveries, which command tasks call from their own threads: both only queue work for
// the main loop.
//
// How a page call travels: the global API script (page world) dispatches a document event; the
// bridge script, which lives in an isolated script world of the top frame only, passes it to the
// script-message handler of that world; the answer comes back in a script evaluation of that world,
// behind the events sent before it, and goes on to the page world as a document event. Frames of
// other origins inside the page can touch neither the document nor the isolated world, so they have
// no way to the bridge; the page world has no message handler of its own that they could reach.

#include "shell/webkit.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/global_api.hpp"
#include "platform/command/args.hpp"
#include "platform/json/json.hpp"
#include "shell/bridge.hpp"

namespace vq::shell {
namespace {

constexpr const char* BRIDGE_WORLD = "vq-shell";
constexpr const char* BRIDGE_HANDLER = "vqShell";
const char* const APP_PAGES[] = {"vqapp://*/*", nullptr};

// Holds one reference to a GObject for as long as it lives; members cannot be held by g_autoptr.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

std::atomic<std::uint64_t> g_event_evaluations{0};
std::atomic<std::uint64_t> g_events_delivered{0};

// The isolated world's half of the bridge. It keeps the message handler to itself and exposes one
// function, through which the shell hands the page everything it sends: a batch of events, then at
// most one answer. Answers do not come back as the message's own reply, because a reply travels apart
// from the evaluations that carry events and could reach the page before events sent ahead of it.
constexpr std::string_view BRIDGE_SCRIPT = R"js((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.vqShell;
  var doc = document;
  doc.addEventListener("vq-shell-call", function (e) {
    if (typeof e.detail !== "string") return;
    handler.postMessage(e.detail).then(function () {}, function () {});
  });
  window.__vqDeliver = function (events, answer) {
    if (events !== null) doc.dispatchEvent(new CustomEvent("vq-shell-events", { detail: events }));
    if (answer !== null) doc.dispatchEvent(new CustomEvent("vq-shell-answer", { detail: answer }));
  };
})();
)js";

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(APP_SCHEME) + ":");
}

const char* content_type(std::string_view path) {
  struct Type {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Type CONTENT_TYPES[] = {
      {".html", "text/html"},        {".css", "text/css"},      {".js", "text/javascript"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},  {".woff", "font/woff"},
      {".txt", "text/plain"},
  };
  for (const auto& t : CONTENT_TYPES) {
    if (path.ends_with(t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

class Webkit final : public command::Application, public command::AppHandle {
 public:
  Webkit(command::Builder builder, context::Context context, WebkitOptions options)
      : context_(std::move(context)),
        bridge_(std::move(builder), context_.access_table, *this),
        options_(std::move(options)) {}

  Status create() {
    if (context_.config.windows.empty()) return fail("the configuration names no window");
    const context::WindowSettings& settings = context_.config.windows.front();
    create_web_context();
    if (auto content = create_content_manager(); !content) return content;
    create_window(settings);
    create_view();
    if (options_.on_window) options_.on_window(window_, view_);
    const std::string start = fmt::format("{}/{}", APP_ORIGIN, settings.url);
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }

  int run() override {
    running_ = true;
    gtk_main();
    running_ = false;
    return exit_code_;
  }

  // ---- AppHandle: called from any thread -------------------------------------------------------

  Status emit(std::string_view event, std::string payload_json) override {
    queue(std::nullopt, event, std::move(payload_json));
    return {};
  }

  Status emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override {
    queue(std::string(window_label), event, std::move(payload_json));
    return {};
  }

  bool request_exit(int code) override {
    if (!running_) return false;
    auto* request = new std::pair<Webkit*, int>(this, code);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<std::pair<Webkit*, int>*>(data);
          r->first->exit_code_ = r->second;
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        request, [](gpointer data) { delete static_cast<std::pair<Webkit*, int>*>(data); });
    return true;
  }

  void cleanup_before_exit() override {
    std::fflush(stdout);
    std::fflush(stderr);
  }

 private:
  // What the page is sent, in the order it was sent: an event (for every listener of the window, or
  // of all windows), or the answer to a call of one page.
  struct Outgoing {
    bool answer = false;
    std::optional<std::string> window;
    std::string event;
    std::string payload;  // the event's payload, or the whole answer as JSON text
    int page = 0;         // answers: the page that made the call
  };

  // The web context keeps nothing between runs, serves the program's pages under its own scheme, and
  // lets a driver in when the harness asks for it.
  void create_web_context() {
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data));
    webkit_web_context_register_uri_scheme(web_context_.get(), std::string(APP_SCHEME).c_str(),
                                           &Webkit::on_scheme_request, this, nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&Webkit::on_automation_started),
                       this);
    }
  }

  // The page's scripts: the global API in the page world, the bridge in its isolated world, and the
  // bridge's message handler, which only that world can reach.
  Status create_content_manager() {
    content_.reset(webkit_user_content_manager_new());
    for (std::string_view script : context_.global_api_scripts) {
      add_script(std::string(script), nullptr);
    }
    add_script(std::string(BRIDGE_SCRIPT), BRIDGE_WORLD);
    g_signal_connect(content_.get(),
                     (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                     G_CALLBACK(&Webkit::on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_.get(), BRIDGE_HANDLER, BRIDGE_WORLD)) {
      return fail("cannot register the bridge's message handler");
    }
    return {};
  }

  void create_window(const context::WindowSettings& settings) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, settings.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_resizable(window_, settings.resizable);
    set_size_limits(settings);
    if (settings.center) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    } else if (settings.x && settings.y) {
      gtk_window_move(window_, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
    }
    set_icon();
    g_signal_connect(window_, "destroy", G_CALLBACK(&Webkit::on_destroy), this);
  }

  // A limit the configuration leaves out on one side of a pair is no limit on that side.
  void set_size_limits(const context::WindowSettings& settings) {
    GdkGeometry hints{};
    int flags = 0;
    if (settings.min_width || settings.min_height) {
      hints.min_width = static_cast<int>(settings.min_width.value_or(0));
      hints.min_height = static_cast<int>(settings.min_height.value_or(0));
      flags |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
      hints.max_width = static_cast<int>(settings.max_width.value_or(G_MAXINT));
      hints.max_height = static_cast<int>(settings.max_height.value_or(G_MAXINT));
      flags |= GDK_HINT_MAX_SIZE;
    }
    if (flags != 0)
      gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(flags));
  }

  void set_icon() {
    const auto& icon = context_.default_window_icon;
    if (!icon) return;
    g_autoptr(GBytes) bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(window_, pixbuf);
  }

  // The view belongs to the window, which destroys it with itself.
  void create_view() {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", content_.get(),
                                         "is-controlled-by-automation", options_.automation, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Webkit::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Webkit::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Webkit::on_process_gone), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  void add_script(const std::string& source, const char* world) {
    g_autoptr(WebKitUserScript) script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 APP_PAGES, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, APP_PAGES, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
  }

  // The page is local when the top frame shows one of the program's own pages. Navigation away from
  // them is refused, so this holds for every page the window shows; the check is the access table's
  // last word all the same.
  command::CallSource source() const {
    command::CallSource s;
    const char* uri = webkit_web_view_get_uri(view_);
    s.url = uri ? uri : "";
    s.local = is_app_uri(uri);
    s.window_label = s.webview_label = context_.config.windows.front().label;
    return s;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* shell = static_cast<Webkit*>(self);
    if (!jsc_value_is_string(message)) {
      webkit_script_message_reply_return_error_message(reply, "a call is JSON text");
      return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(message);
    const auto call = json::parse(text);
    const json::Value* id = call ? command::find_arg(*call, "id") : nullptr;
    const json::Value* cmd = call ? command::find_arg(*call, "cmd") : nullptr;
    if (!id || id->kind != json::Kind::Integer || !cmd || cmd->kind != json::Kind::String) {
      webkit_script_message_reply_return_error_message(reply, "a call names its id and its command");
      return TRUE;
    }
    const json::Value* args = command::find_arg(*call, "args");

    // The message itself is settled at once; the answer follows the events on the page's one channel.
    g_autoptr(JSCValue) received = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, received);
    const std::string id_json = json::write(*id);
    const int page = shell->page_;
    command::Responder responder([shell, page, id_json](bool ok, std::string payload) {
      shell->queue_answer(page, ok ? fmt::format("{{\"id\":{},\"ok\":{}}}", id_json, payload)
                                   : fmt::format("{{\"id\":{},\"err\":{}}}", id_json, json::quote(payload)));
    });
    shell->bridge_.call(shell->source(), page, cmd->text, args ? *args : json::object({}), responder);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<Webkit*>(self);
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> bytes =
        shell->context_.assets ? shell->context_.assets->get(path) : std::nullopt;
    const bool found = bytes.has_value();
    if (!found) bytes.emplace();
    auto* owned = new std::string(std::move(*bytes));
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    if (found) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, content_type(path));
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  // The window shows the program's own pages only: a navigation to anything else is refused, and so
  // is every new window. The decision does not tell the top frame from a frame inside the page, so a
  // frame of another origin is refused as well. Sub-resources (the web fonts) are no navigations and
  // load as usual.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<Webkit*>(self);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the old page's listeners go with it.
    shell->bridge_.drop_page(shell->page_);
    ++shell->page_;
  }

  static void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* shell = static_cast<Webkit*>(self);
    shell->bridge_.drop_page(shell->page_);
    ++shell->page_;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<Webkit*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<Webkit*>(self)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vantor-quell-launcher");
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Webkit::on_create_web_view), self);
  }

  // ---- Events and answers ----------------------------------------------------------------------
  // Events and answers share one queue, and the page takes them in the order in which they were
  // queued. Queuing only records the item. One flush per main-loop turn hands the page the events
  // queued so far in one script evaluation, up to and including the first answer among them, and the
  // next flush waits until the page has taken that one, so a fast emitter can neither flood the page
  // nor starve the window's own work. An evaluation ends at an answer because the page acts on an
  // answer only once the evaluation that carried it is over: an event behind it would be handled
  // before the page's reaction to the answer.

  void queue(std::optional<std::string> window, std::string_view event, std::string payload) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({false, std::move(window), std::string(event), std::move(payload), 0});
    schedule_locked();
  }

  void queue_answer(int page, std::string answer) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({true, std::nullopt, {}, std::move(answer), page});
    schedule_locked();
  }

  void schedule_locked() {
    if (flush_scheduled_ || evaluating_ || queue_.empty()) return;
    flush_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Webkit::on_flush, this, nullptr);
  }

  static gboolean on_flush(gpointer self) {
    static_cast<Webkit*>(self)->flush();
    return G_SOURCE_REMOVE;
  }

  void flush() {
    std::vector<Outgoing> items;
    {
      std::lock_guard lock(queue_mutex_);
      flush_scheduled_ = false;
      while (!queue_.empty()) {
        items.push_back(std::move(queue_.front()));
        queue_.pop_front();
        if (items.back().answer) break;
      }
    }
    if (view_ == nullptr) return;
    std::string batch = "[";
    std::uint64_t count = 0;
    const int page = page_;
    const Bridge::EventSink sink = [&](int listener_page, std::uint64_t handler, std::string_view event,
                                       const std::string& payload) {
      if (listener_page != page) return;
      if (count++ > 0) batch += ',';
      batch += fmt::format("[{},{},{}]", handler, json::quote(event), payload);
    };
    std::string answer = "null";
    for (const auto& item : items) {
      if (item.answer) {
        // The answer of a page that has since been replaced has nobody left to take it.
        if (item.page == page) answer = json::quote(item.payload);
      } else if (item.window) {
        bridge_.emit_to(*item.window, item.event, item.payload, sink);
      } else {
        bridge_.emit(item.event, item.payload, sink);
      }
    }
    batch += ']';
    {
      std::lock_guard lock(queue_mutex_);
      if (count == 0 && answer == "null") {
        schedule_locked();
        return;
      }
      evaluating_ = true;
    }
    if (count > 0) {
      ++g_event_evaluations;
      g_events_delivered += count;
    }
    const std::string script =
        fmt::format("window.__vqDeliver({},{});", count > 0 ? json::quote(batch) : "null", answer);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        BRIDGE_WORLD, nullptr, nullptr, &Webkit::on_delivered, this);
  }

  static void on_delivered(GObject* view, GAsyncResult* result, gpointer self) {
    auto* shell = static_cast<Webkit*>(self);
    // A page that could not take the evaluation (it was being replaced) loses what it carried, as it
    // loses its listeners and its pending calls.
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::lock_guard lock(shell->queue_mutex_);
    shell->evaluating_ = false;
    shell->schedule_locked();
  }

  context::Context context_;
  Bridge bridge_;
  WebkitOptions options_;
  ObjectRef<WebKitUserContentManager> content_;
  ObjectRef<WebKitWebContext> web_context_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int page_ = 0;
  int exit_code_ = 0;
  std::atomic<bool> running_{false};

  std::mutex queue_mutex_;
  std::deque<Outgoing> queue_;
  bool flush_scheduled_ = false;
  bool evaluating_ = false;
};

}  // namespace

WebkitStats webkit_stats() {
  return {g_event_evaluations.load(), g_events_delivered.load()};
}

Result<std::unique_ptr<command::Application>> make_webkit(command::Builder builder, context::Context context,
                                                          WebkitOptions options) {
  // The window names itself by the configuration's identifier, both parts of WM_CLASS on X11 and the
  // application id on Wayland, whatever the program's file is called, so that a desktop groups it
  // under the desktop entry of that name. The name must be set before GTK starts, the class after:
  // GTK's start derives a class of its own from the name.
  g_set_prgname(context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(fmt::format("cannot open display: {}", display ? display : ""));
  }
  gdk_set_program_class(context.config.identifier.c_str());
  auto app = std::make_unique<Webkit>(std::move(builder), std::move(context), std::move(options));
  if (auto created = app->create(); !created) return created.failure();
  return std::unique_ptr<command::Application>(std::move(app));
}

}  // namespace vq::shell
