// The application context: the built-in configuration read, the URL rule and the window icon.

#include "context/context.hpp"

#include <fmt/format.h>

#include <new>

#include "base/os_error.hpp"
#include "context/global_api.hpp"
#include "platform/json/json.hpp"
#include "product/constants.hpp"

// config/app.json, embedded by cmake/generate_app_config.cmake.
extern const unsigned char vq_app_config[];
// Read as a byte range of this size, so the embedded text needs no terminating NUL.
extern const std::size_t vq_app_config_size;

namespace vq::context {
namespace {

using json::into;

// These texts have static storage, which lets ProductInfo refer to them through string views for
// the whole run.
constexpr std::string_view DESCRIPTION =
    "Keeps the Vantor Quell client verified and up to date, and starts it.";
constexpr std::string_view PACKAGE_NAME = "vantor-quell-launcher";
constexpr std::string_view AUTHORS = "";

// The configuration's words for what kept a text from being read as an absolute URL.
std::string_view fault_reason(const http::UrlReading& reading) {
  // Faults with a fixed wording get that wording; any other fault passes on the HTTP layer's own
  // message.
  switch (reading.fault) {
    case http::UrlFault::Scheme:
      return "invalid scheme";
    case http::UrlFault::NoHost:
      return "empty host";
    case http::UrlFault::Port:
      return "invalid port number";
    case http::UrlFault::Host:
      return "invalid host character";
    default:
      return reading.message;
  }
}

Result<double> read_number(const json::Value& value) {
  switch (value.kind) {
    case json::Kind::Integer:
      // Integers are converted through the signed or the unsigned member, chosen by sign, so both
      // 5 and -5 read exactly.
      return value.negative ? double(value.i64) : double(value.u64);
    case json::Kind::Float:
      return value.f64;
    default:
      return json::invalid_type(value, "a number");
  }
}

// A number that may be null: null leaves the setting unset.
Result<std::optional<double>> read_optional_number(const json::Value& value) {
  if (value.kind == json::Kind::Null) return std::optional<double>{};
  auto n = read_number(value);
  if (!n) return n.failure();
  return std::optional<double>(*n);
}

Status read_window(const json::Value& value, WindowSettings& w) {
  // Only label is required; every member left out keeps the default given in WindowSettings.
  const json::Field fields[] = {
      {"label", true, into(w.label, json::read_string)},
      {"url", false, into(w.url, json::read_string)},
      {"title", false, into(w.title, json::read_string)},
      {"width", false, into(w.width, read_number)},
      {"height", false, into(w.height, read_number)},
      {"minWidth", false, into(w.min_width, read_optional_number)},
      {"minHeight", false, into(w.min_height, read_optional_number)},
      {"maxWidth", false, into(w.max_width, read_optional_number)},
      {"maxHeight", false, into(w.max_height, read_optional_number)},
      {"x", false, into(w.x, read_optional_number)},
      {"y", false, into(w.y, read_optional_number)},
      {"center", false, into(w.center, json::read_bool)},
      {"resizable", false, into(w.resizable, json::read_bool)},
  };
  return json::read_record(value, "WindowSettings", fields);
}

// Appends to `out` rather than replacing it; a value that is not a sequence, or an item that is
// not a string, fails.
Status read_string_list(const json::Value& value, std::vector<std::string>& out) {
  if (value.kind != json::Kind::Array) return json::invalid_type(value, "a sequence");
  for (const auto& item : value.items) {
    auto s = json::read_string(item);
    if (!s) return s.failure();
    out.push_back(std::move(*s));
  }
  return {};
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const auto bad = [&](std::string_view why) { return fail(fmt::format("invalid url `{}`: {}", text, why)); };
  // Only a text that names its scheme before "://" is absolute here.
  const std::size_t colon = text.find("://");
  // A "://" at the very start leaves no scheme, so "://host" is refused as relative, just like
  // "localhost:8080".
  if (colon == std::string_view::npos || colon == 0) return bad("relative URL without a base");
  // The HTTP layer also reads a scheme that begins with a digit, "+", "-" or "."; a URL's scheme begins
  // with a letter.
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return bad("invalid scheme");
  http::UrlReading reading = http::read_url(text);
  if (reading.fault != http::UrlFault::None) return bad(fault_reason(reading));
  // The HTTP layer also takes a scheme in capitals, user information, "host:" without a port, an
  // empty host where the scheme allows one, and a few characters that no host name holds; a URL of
  // the configuration is held to the plain form.
  const Url& url = reading.url;
  // The scheme as written must equal the one the HTTP layer read; any difference, such as
  // capitals, counts as an invalid scheme.
  if (text.substr(0, colon) != url.scheme) return bad("invalid scheme");
  if (url.user_info) return bad("user information is not taken");
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (!url.port && authority.ends_with(':')) return bad("invalid port number");
  if (url.host.empty()) return bad("empty host");
  if (url.host.find_first_of(" \t\r\n<>\\^`{|}%") != std::string::npos) return bad("invalid host character");
  return std::move(reading.url);
}

Result<AppConfig> read_app_config(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return with_context(doc.failure(), "app configuration");
  AppConfig config;
  // Held as text until the record is read, then parsed once; a URL failure is returned without the
  // "app configuration" context.
  std::string development_url;
  const json::Field fields[] = {
      {"product_name", true, into(config.product_name, json::read_string)},
      {"version", true, into(config.version, json::read_string)},
      {"identifier", true, into(config.identifier, json::read_string)},
      {"development_url", true, into(development_url, json::read_string)},
      {"page_folder", true, into(config.page_folder, json::read_string)},
      {"windows", true,
       [&config](const json::Value& v) -> Status {
         if (v.kind != json::Kind::Array) return json::invalid_type(v, "a sequence");
         for (const auto& item : v.items) {
           WindowSettings w;
           if (auto s = read_window(item, w); !s) return s;
           config.windows.push_back(std::move(w));
         }
         return {};
       }},
      {"global_api", false, into(config.global_api, json::read_bool)},
      {"content_security_policy", false,
       into(config.security.content_security_policy, json::read_optional_string)},
      {"development_content_security_policy", false,
       into(config.security.development_content_security_policy, json::read_optional_string)},
      {"isolation", false, into(config.security.isolation, json::read_bool)},
      {"asset_protocol", false, into(config.security.asset_protocol, json::read_bool)},
      {"bundle_icons", false,
       [&config](const json::Value& v) { return read_string_list(v, config.bundle_icons); }},
      {"plugins", false,
       [&config](const json::Value& v) {
         // Each plugin's settings are kept as serialised JSON text under its name; if a name comes
         // twice, the later call replaces the earlier text.
         return json::read_map(v, [&config](const std::string& key, const json::Value& value) -> Status {
           config.plugins[key] = json::write(value);
           return {};
         });
       }},
  };
  if (auto s = json::read_record(*doc, "AppConfig", fields); !s)
    return with_context(s.failure(), "app configuration");
  // The development URL must parse; with the built-in configuration it always does.
  auto url = parse_url(development_url);
  if (!url) return url.failure();
  config.development_url = std::move(*url);
  return config;
}

Result<Context> build_context(PageAssets assets) {
  auto config =
      read_app_config(std::string_view(reinterpret_cast<const char*>(vq_app_config), vq_app_config_size));
  if (!config) return config.failure();
  // The configuration is read first, so a bad configuration stops start-up before the icon, the
  // version or the access table are touched.
  Context context;
  context.config = std::move(*config);
  context.assets = make_asset_source(assets);
  // A missing icon is not a failure; the context then simply holds none.
  context.default_window_icon = load_default_window_icon();

  // The launcher's own version must be a valid Semantic Versioning version, or start-up fails.
  auto version = parse_semver(product::LAUNCHER_VERSION);
  if (!version) return version.failure();
  context.package_info =
      ProductInfo{context.config.product_name, std::move(*version), AUTHORS, DESCRIPTION, PACKAGE_NAME};

  auto table = build_access_table();
  if (!table) return table.failure();
  context.access_table = std::move(*table);
  // The view refers to a script with static storage, so it stays valid as long as the context
  // does.
  context.global_api_scripts = {context::global_api_script()};
  return context;
}

Result<Context> context_thread_body(PageAssets assets) {
  try {
    return build_context(assets);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<WindowIcon> read_window_icon(const icon::Module& module, icon::Size reported) {
  // A reported side of 0 or less falls back to 32, so a reported size of {0, 48} asks for a 32 by
  // 48 icon.
  const int width = reported.width > 0 ? reported.width : 32;
  const int height = reported.height > 0 ? reported.height : 32;
  auto loaded = icon::load_icon(module, ICON_RESOURCE_ID, width, height);
  if (!loaded) return loaded.failure();
  if (!loaded->colour) return fail("monochrome icons are not supported");

  // Four bytes per pixel: a 32 by 32 icon needs 4096 bytes, and the loaded bitmap must have
  // exactly that many bytes and the requested size, or the icon is refused.
  const std::size_t pixels = std::size_t(width) * height;
  std::vector<std::uint8_t> rgba(pixels * 4, 0);
  if (loaded->width != width || loaded->height != height || loaded->colour->size() != rgba.size()) {
    return fail("the icon's colour bitmap does not have every row");
  }
  std::copy(loaded->colour->begin(), loaded->colour->end(), rgba.begin());

  // A colour image without any alpha takes its transparency from the mask: opaque where the mask is
  // black.
  bool any_alpha = false;
  // The scan stops at the first pixel with a non-zero alpha; only an image whose alpha bytes are
  // all zero takes its transparency from the mask.
  for (std::size_t p = 0; p < pixels && !any_alpha; ++p) any_alpha = rgba[4 * p + 3] != 0;
  if (!any_alpha) {
    // The mask is read as four bytes per pixel and judged by each pixel's first byte; if the mask
    // is short, the remaining pixels keep alpha 0 and stay transparent.
    const std::size_t n = std::min(pixels, loaded->mask.size() / 4);
    for (std::size_t p = 0; p < n; ++p) rgba[4 * p + 3] = loaded->mask[4 * p] == 0 ? 255 : 0;
  }
  // Swapping the first and third byte of each pixel turns the loaded blue-first order into
  // WindowIcon's red-first order.
  for (std::size_t p = 0; p < pixels; ++p) std::swap(rgba[4 * p], rgba[4 * p + 2]);
  return WindowIcon{std::move(rgba), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<WindowIcon> load_default_window_icon() {
  auto icon = read_window_icon(icon::program_module(), icon::system_icon_size());
  if (!icon) return std::nullopt;
  return std::move(*icon);
}

}  // namespace vq::context
