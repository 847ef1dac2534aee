#pragma once
// The application context: everything the shell needs to create the application, fixed when the
// program is built and assembled once at start-up on a thread of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/version.hpp"
#include "context/access.hpp"
#include "context/asset_source.hpp"
#include "context/page_assets.hpp"
#include "platform/http/url.hpp"
#include "platform/icon/icon.hpp"

namespace vq::context {

// The numeric id of the program's icon group resource.
inline constexpr int ICON_RESOURCE_ID = 32512;

// RGBA pixels (red, green, blue, alpha), rows from the top, each right after the one before.
struct WindowIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The parts of a web address, as the HTTP layer reads them.
using Url = http::Url;
// `text` as an absolute URL in its plain form: a scheme that begins with a letter and is written in
// lower case, no user information, and a port after a ":" that ends the host. The host is the one the
// HTTP layer reads, which is not always the text's: a numeric IPv4 address comes in its dotted form
// ("127.1" reads "127.0.0.1"), and an IPv6 address drops its zone id. Failure: "invalid url `{text}`:
// {reason}".
Result<Url> parse_url(std::string_view text);

// One window; members the configuration leaves out keep the shell's defaults. Sizes are in the
// shell's window units (logical pixels).
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a path inside the page assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;              // none: nothing is sent or added
  std::optional<std::string> development_content_security_policy;  // the same for development
  bool isolation = false;                                          // the page talks to the shell directly
  bool asset_protocol = false;  // the page cannot reach files of the local disk through the shell
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  Url development_url;
  std::string page_folder;  // relative to the configuration
  std::vector<WindowSettings> windows;
  bool global_api = false;
  SecuritySettings security;
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> plugins;
};

// The package identity. The three fixed texts are stored in the program and only referred to.
struct ProductInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Context {
  AppConfig config;
  ProductInfo package_info;
  std::optional<WindowIcon> default_window_icon;
  AccessTable access_table;
  std::unique_ptr<context::AssetSource> assets;
  std::vector<std::string_view> global_api_scripts;
};

// The application configuration from the text of config/app.json (embedded at build time). The
// development URL must parse.
Result<AppConfig> read_app_config(std::string_view json_text);

// Builds the context from the page assets; every other value is a constant of the program, apart
// from the default window icon (the program's icon resource at the size the system reports). A
// failure is fatal to start-up.
Result<Context> build_context(PageAssets assets);

// The body of the context thread: builds the context from the page assets moved into the thread.
// An exception (running out of memory) is a failure too, so that nothing escapes the thread.
Result<Context> context_thread_body(PageAssets assets);

// The default window icon from `module`'s icon group at the reported large-icon size (each side that
// is 0 or less counts as 32). The failure texts are dropped by the caller.
Result<WindowIcon> read_window_icon(const icon::Module& module, icon::Size reported);
// The same from the program's own resources at the system's size; no icon on any failure.
std::optional<WindowIcon> load_default_window_icon();

}  // namespace vq::context
