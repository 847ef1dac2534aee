// A test harness around the launcher's real start-up and window. It adds commands of its own for the
// test pages (answers, errors, event bursts, reports on standard output, facts about the window, a
// screenshot, the exit request) in front of the program's dispatcher, and can
//   --page DIR          serve the page from a folder instead of the program's page assets,
//   --fail-context TEXT make the context build fail with TEXT,
//   --automation        let WebKitWebDriver drive the window,
//   --config JSON       hand JSON to the page as the answer of `test_config`,
//   --probe PNG         once the page has loaded, report its title and whether it found the global
//                       API object, save a screenshot to PNG and close the window.
// Only tests run it; the launcher itself reads no command line.

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "platform/command/args.hpp"
#include "platform/json/json.hpp"
#include "shell/webkit.hpp"
#include "x11_hints.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vq;

GtkWindow* g_window = nullptr;
std::string g_probe_png;
std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Page files straight from a folder; a path that leaves the folder is no file.
class FolderSource final : public context::AssetSource {
 public:
  explicit FolderSource(fs::path root) : root_(std::move(root)) {}
  std::optional<std::string> get(std::string_view path) const override {
    if (!path.starts_with("/")) return std::nullopt;
    const fs::path rel = fs::path(path.substr(1)).lexically_normal();
    if (rel.empty() || rel.begin()->string() == "..") return std::nullopt;
    std::ifstream in(root_ / rel, std::ios::binary);
    if (!in || fs::is_directory(root_ / rel)) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const override { return {}; }
  std::vector<context::CspHash> script_hashes(std::string_view) const override { return {}; }

 private:
  fs::path root_;
};

std::string window_facts() {
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(g_window, &width, &height);
  gtk_window_get_position(g_window, &x, &y);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g_window));
  GdkRectangle monitor{};
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &monitor);
  // What the window tells the window manager about its sizes.
  const SizeHints hints = read_size_hints(gdk);
  GdkPixbuf* icon = gtk_window_get_icon(g_window);
  const WmClass wm_class = read_wm_class(gdk);
  return json::write(json::object({
      {"title", json::string(gtk_window_get_title(g_window))},
      {"width", json::integer(width)},
      {"height", json::integer(height)},
      {"x", json::integer(x)},
      {"y", json::integer(y)},
      {"monitor_width", json::integer(monitor.width)},
      {"monitor_height", json::integer(monitor.height)},
      {"has_min", json::boolean(hints.has_min)},
      {"min_width", json::integer(hints.min_width)},
      {"min_height", json::integer(hints.min_height)},
      {"has_max", json::boolean(hints.has_max)},
      {"resizable", json::boolean(gtk_window_get_resizable(g_window))},
      {"icon_width", json::integer(icon ? gdk_pixbuf_get_width(icon) : 0)},
      {"icon_height", json::integer(icon ? gdk_pixbuf_get_height(icon) : 0)},
      {"wm_class", json::array({json::string(wm_class.instance), json::string(wm_class.name)})},
  }));
}

Status screenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return fail("no screenshot");
  fs::create_directories(fs::path(path).parent_path());
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  return {};
}

// The page's own facts, asked in the page's world once it has loaded and had a moment to run its
// scripts; then the screenshot, and the window is closed as a player would close it.
void on_probe_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_timeout_add(
      1000,
      [](gpointer v) -> gboolean {
        constexpr const char* script =
            "JSON.stringify({title: document.title, api: typeof window.__vqShell, text: document.body ? "
            "document.body.innerText.length : 0})";
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(v), script, -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer) {
              JSCValue* value =
                  webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
              char* text = value ? jsc_value_to_string(value) : nullptr;
              print_line(fmt::format(R"({{"report":"page","value":{}}})", text ? text : "null"));
              g_free(text);
              if (value) g_object_unref(value);
              if (auto shot = screenshot(g_probe_png); !shot)
                print_line(R"({"report":"screenshot","value":"failed"})");
              gtk_widget_destroy(GTK_WIDGET(g_window));
            },
            nullptr);
        return G_SOURCE_REMOVE;
      },
      view);
}

std::int64_t number(const json::Value& args, std::string_view key) {
  const json::Value* v = command::find_arg(args, key);
  if (!v || v->kind != json::Kind::Integer) return 0;
  return v->negative ? v->i64 : static_cast<std::int64_t>(v->u64);
}

std::string text(const json::Value& args, std::string_view key) {
  const json::Value* v = command::find_arg(args, key);
  return v && v->kind == json::Kind::String ? v->text : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> page;
  std::optional<std::string> fail_context;
  std::string config = "{}";
  bool automation = false;
  std::optional<std::string> probe;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--page" && i + 1 < argc) {
      page = argv[++i];
    } else if (arg == "--fail-context" && i + 1 < argc) {
      fail_context = argv[++i];
    } else if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (arg == "--probe" && i + 1 < argc) {
      probe = argv[++i];
    } else if (arg == "--automation") {
      automation = true;
    } else {
      std::fprintf(stderr, "window-harness: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  app::RunOptions options;
  options.shell = [automation, probe](command::Builder builder, context::Context context) {
    print_line(R"({"harness":"building the application"})");
    shell::WebkitOptions webkit;
    webkit.automation = automation;
    webkit.on_window = [probe](GtkWindow* window, WebKitWebView* view) {
      g_window = window;
      if (probe) {
        g_probe_png = *probe;
        g_signal_connect(view, "load-changed", G_CALLBACK(on_probe_load), nullptr);
      }
    };
    return shell::make_webkit(std::move(builder), std::move(context), std::move(webkit));
  };
  options.context_body = [page, fail_context](context::PageAssets assets) -> Result<context::Context> {
    if (fail_context) return fail(*fail_context);
    auto built = context::context_thread_body(assets);
    if (built && page) built->assets = std::make_unique<FolderSource>(*page);
    return built;
  };
  options.wrap_handler = [config](command::CommandHandler program) -> command::CommandHandler {
    return [program, config](const std::string& name, json::Value args, command::Responder responder,
                             command::AppHandle& app) {
      if (name == "test_echo") {
        const json::Value* v = command::find_arg(args, "value");
        responder.resolve(v ? json::write(*v) : "null");
      } else if (name == "test_fail") {
        responder.reject(text(args, "text"));
      } else if (name == "test_report") {
        const json::Value* v = command::find_arg(args, "value");
        print_line(fmt::format(R"({{"report":{},"value":{}}})", json::quote(text(args, "name")),
                               v ? json::write(*v) : "null"));
        responder.resolve("null");
      } else if (name == "test_burst") {
        // Emitted from a thread of its own, as a download's progress is.
        const std::string event = text(args, "event");
        const std::int64_t count = number(args, "count");
        std::thread([&app, event, count, responder]() mutable {
          for (std::int64_t i = 0; i < count; ++i) (void)app.emit(event, fmt::format(R"({{"n":{}}})", i));
          responder.resolve("null");
        }).detach();
      } else if (name == "test_config") {
        responder.resolve(config);
      } else if (name == "test_window") {
        responder.resolve(window_facts());
      } else if (name == "test_resize") {
        gtk_window_resize(g_window, static_cast<int>(number(args, "width")),
                          static_cast<int>(number(args, "height")));
        responder.resolve("null");
      } else if (name == "test_stats") {
        const auto stats = shell::webkit_stats();
        responder.resolve(fmt::format(R"({{"evaluations":{},"events":{}}})", stats.event_evaluations,
                                      stats.events_delivered));
      } else if (name == "test_screenshot") {
        responder.settle(screenshot(text(args, "path")));
      } else if (name == "test_exit") {
        responder.resolve(app.request_exit(static_cast<int>(number(args, "code"))) ? "true" : "false");
      } else {
        return program(name, std::move(args), std::move(responder), app);
      }
      return true;
    };
  };
  app::run(std::move(options));
}
