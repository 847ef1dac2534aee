#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: one window per configured window (the program has
// one, `main`), its page served from the program's page assets under the scheme APP_SCHEME, the
// global API object on the page, the command bridge, events in batches that answers never overtake,
// and the exit request.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "context/context.hpp"
#include "platform/command/command.hpp"

namespace vq::shell {

// The scheme of the program's own pages: "vqapp://localhost/index.html".
inline constexpr std::string_view APP_SCHEME = "vqapp";
inline constexpr std::string_view APP_ORIGIN = "vqapp://localhost";

struct WebkitOptions {
  // Lets WebKitWebDriver drive the window (test harnesses only; the launcher never sets it).
  bool automation = false;
  // Called once the window and its web view exist, before the page loads (test harnesses only).
  std::function<void(GtkWindow* window, WebKitWebView* view)> on_window;
};

// Statistics that tests read: how many script evaluations have carried events to the page, and how
// many events they carried.
struct WebkitStats {
  std::uint64_t event_evaluations = 0;
  std::uint64_t events_delivered = 0;
};
WebkitStats webkit_stats();

// Initialises GTK and creates the application; fails when there is no display.
Result<std::unique_ptr<command::Application>> make_webkit(command::Builder builder, context::Context context,
                                                          WebkitOptions options);

}  // namespace vq::shell
