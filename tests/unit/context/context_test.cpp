// The application context: what it holds of the built-in configuration and the page assets, its URL rule and
// refused texts, and the start-up that builds it on a thread of its own and ends with 101 on a fatal failure.

#include "context/context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>

#include "app/startup.hpp"
#include "context/global_api.hpp"
#include "platform/json/json.hpp"
#include "support/support.hpp"

namespace vq::context {
// Supplies the page assets the tests pass to build_context and compare against the context's own
// asset lookup.
PageAssets fixture_page_assets();

namespace {

// The expectations pin the values built into the configuration. Each one must change together with
// the configuration it describes.
TEST(Context, BuildHoldsTheBuiltInConfigurationAndThePageAssets) {
  auto built = build_context(fixture_page_assets());
  ASSERT_TRUE(built) << built.error();
  const Context& c = *built;

  EXPECT_EQ(c.config.product_name, "Vantor Quell Launcher");
  EXPECT_EQ(c.config.version, "0.1.9");
  EXPECT_EQ(c.config.identifier, "com.brellix.vantorquell.launcher");
  EXPECT_EQ(c.config.development_url.scheme, "http");
  EXPECT_EQ(c.config.development_url.host, "localhost");
  EXPECT_EQ(c.config.development_url.port, 1420);
  EXPECT_EQ(c.config.development_url.path, "/");
  EXPECT_EQ(c.config.page_folder, "../ui");
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowSettings& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vantor Quell");
  EXPECT_EQ(w.width, 920);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable);
  // The optional size bounds and the window position stay unset.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(c.config.global_api);
  EXPECT_FALSE(c.config.security.content_security_policy);
  EXPECT_FALSE(c.config.security.development_content_security_policy);
  EXPECT_FALSE(c.config.security.isolation);
  EXPECT_FALSE(c.config.security.asset_protocol);
  // The icon list is compared as a vector, so both its order and its length count.
  EXPECT_EQ(
      c.config.bundle_icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/256x256.png",
                                "icons/512x512.png", "icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(c.config.plugins.empty());

  EXPECT_EQ(c.package_info.name, "Vantor Quell Launcher");
  // The package version is the configuration's "0.1.9" read as a Semantic Versioning version, with
  // no pre-release or build part.
  EXPECT_EQ(c.package_info.version.major, 0u);
  EXPECT_EQ(c.package_info.version.minor, 1u);
  EXPECT_EQ(c.package_info.version.patch, 9u);
  EXPECT_TRUE(c.package_info.version.pre.empty() && c.package_info.version.build.empty());
  EXPECT_EQ(c.package_info.authors, "");
  EXPECT_FALSE(c.package_info.description.empty());
  EXPECT_EQ(c.package_info.package_name, "vantor-quell-launcher");

  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  EXPECT_EQ(c.access_table.allowed.count("plugin:event|listen"), 1u);
  ASSERT_TRUE(c.assets);
  // A second, fresh call to fixture_page_assets is used for comparison, so the context must answer
  // "/index.html" with the same bytes as a direct lookup.
  EXPECT_EQ(c.assets->get("/index.html"), page_asset_get(fixture_page_assets(), "/index.html"));
  ASSERT_EQ(c.global_api_scripts.size(), 1u);
  EXPECT_EQ(c.global_api_scripts[0], context::global_api_script());
  EXPECT_NE(c.global_api_scripts[0].find("__vqShell"), std::string_view::npos);
}

TEST(Context, UrlsParseOrFailWithTheirReason) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // -1: none
    const char* path;
  } good[] = {
      {"http://localhost:1420/", "http", "localhost", 1420, "/"},
      {"http://localhost:1420", "http", "localhost", 1420, "/"},
      {"https://example.invalid/a/b?c#d", "https", "example.invalid", -1, "/a/b?c#d"},
      {"http://[::1]:80/x", "http", "[::1]", 80, "/x"},
      {"vqapp://localhost?x", "vqapp", "localhost", -1, "/?x"},
      {"vq2+page-1.x://localhost/p", "vq2+page-1.x", "localhost", -1, "/p"},
      {"http://127.1:8/", "http", "127.0.0.1", 8, "/"},
      {"http://[fe80::1%25eth0]:80/", "http", "[fe80::1]", 80, "/"},
  };
  for (const auto& c : good) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    // An absent port is mapped to -1, so a single int column covers both a given port and none.
    EXPECT_EQ(url->port ? int(*url->port) : -1, c.port) << c.text;
    EXPECT_EQ(url->path, c.path);
  }
  struct Bad {
    const char* text;
    const char* reason;
  } bad[] = {
      {"localhost:1420/", "relative URL without a base"},
      {"://x/", "relative URL without a base"},
      {"Http://x/", "invalid scheme"},
      {"h t://x/", "invalid scheme"},
      {"1http://x/", "invalid scheme"},
      {"0://x/", "invalid scheme"},
      {"+vq://x/", "invalid scheme"},
      {"http://:1420/", "empty host"},
      {"http:///", "empty host"},
      {"http://x:99999/", "invalid port number"},
      {"http://x:1a/", "invalid port number"},
      {"http://x:/", "invalid port number"},
      {"http://a b/", "invalid host character"},
      {"http://u@x/", "user information is not taken"},
  };
  for (const auto& c : bad) {
    auto url = parse_url(c.text);
    ASSERT_FALSE(url) << c.text;
    // Every refusal has the form "invalid url `<text>`: <reason>", with the text quoted exactly as
    // given.
    EXPECT_EQ(url.error(), fmt::format("invalid url `{}`: {}", c.text, c.reason));
  }
}

TEST(Context, ConfigurationTextsThatDoNotFitAreRefused) {
  // The real configuration file from the source tree is the starting point. Each bad case changes
  // a single piece of it, so every other field stays valid.
  const std::string good = test::read_file(std::string(VQ_SOURCE_DIR) + "/config/app.json");
  ASSERT_TRUE(read_app_config(good));
  const auto without = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    // This names any piece that no longer occurs in the file, so a changed configuration is
    // reported at its source.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"{", "app configuration: "},
      {without(R"("identifier": "com.brellix.vantorquell.launcher",)", ""),
       "app configuration: missing field `identifier`"},
      {without(R"("width": 920)", R"("width": "wide")"),
       "app configuration: invalid type: string \"wide\", expected a number"},
      {without(R"("development_url": "http://localhost:1420/")", R"("development_url": "localhost")"),
       "invalid url `localhost`: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto config = read_app_config(c.text);
    ASSERT_FALSE(config) << c.error_start;
    // Only the start is compared, because the parser's wording after "app configuration: " may run
    // on, and the case "{" gives only that prefix.
    EXPECT_EQ(config.error().substr(0, c.error_start.size()), c.error_start) << config.error();
  }
}

// ---- Start-up with a stand-in shell ------------------------------------------------------------

struct FakeApp final : command::Application {
  // The code that run returns stands for the exit code of the event loop.
  int code;
  explicit FakeApp(int c) : code(c) {}
  int run() override { return code; }
};

struct Startup {
  int exit_code = -1;
  std::string stderr_text;
  bool shell_called = false;
};

// The temporary data folder and the environment variable both live until start returns. The given
// shell is copied into the wrapper before options.shell is replaced, so the wrapper calls the
// original factory and not itself.
Startup start_with(app::RunOptions options) {
  test::TempDir data;
  test::ScopedEnv env("VANTOR_QUELL_DATA_DIR", data.path().string());
  Startup out;
  const app::ShellFactory shell = options.shell;
  options.shell = [&out, shell](command::Builder builder, Context context) {
    out.shell_called = true;
    return shell(std::move(builder), std::move(context));
  };
  // Everything start writes to stderr between these two calls is collected for the expectations.
  testing::internal::CaptureStderr();
  out.exit_code = start(std::move(options));
  out.stderr_text = testing::internal::GetCapturedStderr();
  return out;
}

// The body records the name, stack size and identity of the thread it runs on, then hands over to
// context_thread_body for the real build. Linux caps a thread name at 16 bytes including the
// terminator, so 32 bytes is enough.
TEST(Startup, TheContextIsBuiltOnItsOwnThreadThenTheApplicationRuns) {
  std::string thread_name;
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  std::size_t managed = 0;
  bool has_handler = false;
  app::RunOptions options;
  options.context_body = [&](PageAssets assets) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return context_thread_body(assets);
  };
  options.shell = [&](command::Builder builder,
                      Context context) -> Result<std::unique_ptr<command::Application>> {
    managed = builder.managed.size();
    has_handler = static_cast<bool>(builder.handler);
    EXPECT_EQ(context.config.windows.size(), 1u);
    // Returning 5 lets the test show that start answers with the application's run code.
    return std::unique_ptr<command::Application>(std::make_unique<FakeApp>(5));
  };
  const Startup s = start_with(std::move(options));
  EXPECT_EQ(s.exit_code, 5);  // the event loop's code
  EXPECT_EQ(s.stderr_text, "");
  EXPECT_EQ(thread_name, app::CONTEXT_THREAD_NAME);
  EXPECT_GE(stack, app::CONTEXT_THREAD_STACK);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(managed, 1u);  // AppState
  EXPECT_TRUE(has_handler);
}

// In the first two cases the body fails, by returning a failure or by throwing, and the shell is
// never called. A thrown exception's text is reported just as a returned failure's is. In the
// third case the shell itself fails after being called. Each case ends with
// STARTUP_FAILURE_EXIT_CODE and a single newline-ended stderr line.
TEST(Startup, FatalFailuresEndWith101AndOneLine) {
  const auto ok_shell = [](command::Builder, Context) -> Result<std::unique_ptr<command::Application>> {
    return std::unique_ptr<command::Application>(std::make_unique<FakeApp>(0));
  };
  struct Case {
    std::function<Result<Context>(PageAssets)> body;
    app::ShellFactory shell;
    std::string stderr_text;
    bool shell_called;
  } cases[] = {
      {[](PageAssets) -> Result<Context> { return fail("no config"); }, ok_shell,
       "the generated application context failed during creation: no config\n", false},
      {[](PageAssets) -> Result<Context> { throw std::runtime_error("thrown"); }, ok_shell,
       "the generated application context failed during creation: thrown\n", false},
      {nullptr,
       [](command::Builder, Context) -> Result<std::unique_ptr<command::Application>> {
         return fail("no display");
       },
       "error while running Vantor Quell launcher: no display\n", true},
  };
  for (auto& c : cases) {
    app::RunOptions options;
    options.context_body = c.body;
    options.shell = c.shell;
    const Startup s = start_with(std::move(options));
    EXPECT_EQ(s.exit_code, app::STARTUP_FAILURE_EXIT_CODE);
    EXPECT_EQ(s.stderr_text, c.stderr_text);
    EXPECT_EQ(s.shell_called, c.shell_called) << c.stderr_text;
  }
}

}  // namespace
}  // namespace vq::context
