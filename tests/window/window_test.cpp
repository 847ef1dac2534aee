// The real window under Xvfb: the launcher's start-up and WebKitGTK shell, driven by test pages
// through the window harness, which reports what the pages saw on its standard output.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "platform/command/args.hpp"
#include "platform/json/json.hpp"
#include "support/bridge.hpp"
#include "support/servers.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

const fs::path PAGES = fs::path(VQ_SOURCE_DIR) / "tests/window/pages";

struct HarnessRun {
  int exit_code = -1;
  std::map<std::string, std::string> reports;  // name -> compact JSON value
  std::vector<std::string> lines;
  std::string stderr_text;

  const std::string& report(const std::string& name) const {
    static const std::string none = "(not reported)";
    auto it = reports.find(name);
    return it == reports.end() ? none : it->second;
  }
  json::Value parsed(const std::string& name) const {
    auto v = json::parse(report(name));
    return v ? *v : json::null();
  }
};

std::int64_t number(const json::Value& object, std::string_view key) {
  const json::Value* v = command::find_arg(object, key);
  if (!v || v->kind != json::Kind::Integer) return -1;
  return v->negative ? v->i64 : static_cast<std::int64_t>(v->u64);
}

std::string member(const json::Value& object, std::string_view key) {
  const json::Value* v = command::find_arg(object, key);
  return v ? json::write(*v) : "(missing)";
}

// Runs the harness to its end with a fresh home and data folder. The caches (fonts) are kept in the
// build folder, so that each run does not build them anew. `display` false leaves DISPLAY unset.
HarnessRun run_harness(std::vector<std::string> args, bool display = true) {
  test::TempDir home;
  test::BridgeDriver::Env env{{"HOME", home.path().string()},
                              {"XDG_CACHE_HOME", (fs::path(VQ_BINARY_DIR) / "window-test-cache").string()},
                              {"VANTOR_QUELL_DATA_DIR", (home / "data").string()}};
  if (display) {
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
  }
  args.insert(args.begin(), VQ_WINDOW_HARNESS);
  test::BridgeDriver harness(env, args, std::chrono::seconds(90));
  harness.close_input();
  HarnessRun run;
  run.exit_code = harness.wait_exit();
  run.lines = harness.lines();
  run.stderr_text = harness.stderr_text();
  for (const auto& line : run.lines) {
    auto v = json::parse(line);
    if (!v) continue;
    const json::Value* name = command::find_arg(*v, "report");
    const json::Value* value = command::find_arg(*v, "value");
    if (name && name->kind == json::Kind::String && value) run.reports[name->text] = json::write(*value);
  }
  return run;
}

TEST(Window, CallsAnswersErrorsAndEventsTravelThroughTheBridge) {
  const HarnessRun run = run_harness({"--page", PAGES.string(), "--config", R"({"scenario":"bridge"})"});
  ASSERT_EQ(run.exit_code, 7) << run.stderr_text;  // the page's exit request, with its code
  EXPECT_EQ(run.report("error"), "(not reported)");

  // The global API object is on the window before the page's first script runs.
  EXPECT_EQ(run.report("api"),
            R"({"before_page_scripts":"object","invoke":"function","listen":"function","frozen":true})");
  EXPECT_EQ(run.report("echo"), R"({"ok":{"list":[1,"two",null,true],"text":"— …"}})");
  EXPECT_EQ(run.report("no_args"), R"({"ok":null})");
  // A rejected call's error text reaches the page unchanged, as a plain string.
  EXPECT_EQ(run.report("rejected"), R"({"err":"refused — for a reason"})");
  EXPECT_EQ(run.report("unknown"), R"({"err":"Command get_statu not found"})");
  EXPECT_EQ(run.report("close"), R"({"err":"Command plugin:window|close not allowed by ACL"})");
  EXPECT_EQ(run.report("set_title"), R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  // The program's own dispatcher answers behind the harness's commands.
  EXPECT_NE(run.report("status").find(R"("launcher_version":"0.1.9")"), std::string::npos)
      << run.report("status");

  EXPECT_EQ(run.report("events"), "[0,1,2,3,4]");
  EXPECT_EQ(run.report("after_unlisten"), "5");

  const json::Value burst = run.parsed("burst");
  EXPECT_EQ(number(burst, "count"), 10000) << run.report("burst");
  EXPECT_EQ(member(burst, "in_order"), "true");
  EXPECT_EQ(member(burst, "ping"), R"({"ok":"ping"})");
  EXPECT_EQ(number(burst, "delivered"), 10000);
  // Batches, never one evaluation per event.
  EXPECT_GE(number(burst, "evaluations"), 1);
  EXPECT_LE(number(burst, "evaluations"), 1000);
}

// Events and answers reach the page in the order in which the program sent them: over many rounds of
// a burst of events followed by its answer, the page has seen every event of the burst first.
TEST(Window, AnAnswerNeverOvertakesTheEventsSentBeforeIt) {
  const HarnessRun run = run_harness({"--page", PAGES.string(), "--config", R"({"scenario":"order"})"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.report("error"), "(not reported)");
  EXPECT_EQ(run.report("order"), R"({"rounds":300,"late":[],"after_last":0})");
}

TEST(Window, FramesAndNavigationsToOtherOriginsNeverReachTheBridge) {
  std::atomic<int> frame_hits{0}, away_hits{0}, image_hits{0};
  const std::string icon = test::read_file(fs::path(VQ_SOURCE_DIR) / "icons/32x32.png");
  test::LocalServer server([&](httplib::Server& s) {
    // Were it loaded, the frame would tell the page what it could reach.
    s.Get("/frame.html", [&](const httplib::Request&, httplib::Response& res) {
      ++frame_hits;
      res.set_content(R"(<!doctype html><script>
      var seen = {api: typeof window.__vqShell, webkit: typeof window.webkit};
      try { seen.parent = typeof parent.document; } catch (e) { seen.parent = "denied"; }
      parent.postMessage(seen, "*");
    </script>)",
                      "text/html");
    });
    s.Get("/away.html", [&](const httplib::Request&, httplib::Response& res) {
      ++away_hits;
      res.set_content("<!doctype html><p>away</p>", "text/html");
    });
    s.Get("/sub.png", [&](const httplib::Request&, httplib::Response& res) {
      ++image_hits;
      res.set_content(icon, "image/png");
    });
  });
  const std::string base = server.origin();
  const std::string config = json::write(json::object({{"scenario", json::string("frames")},
                                                       {"frame", json::string(base + "/frame.html")},
                                                       {"away", json::string(base + "/away.html")},
                                                       {"image", json::string(base + "/sub.png")}}));

  const HarnessRun run = run_harness({"--page", PAGES.string(), "--config", config});

  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.report("error"), "(not reported)");
  EXPECT_EQ(run.report("image"), R"("loaded")");  // sub-resources of other origins still load
  EXPECT_EQ(image_hits, 1);
  EXPECT_EQ(run.report("frame"), R"({"messages":[],"location":"about:blank"})");
  EXPECT_EQ(frame_hits, 0);
  EXPECT_EQ(run.report("navigation"),
            R"({"before":"vqapp://localhost/index.html","after":"vqapp://localhost/index.html"})");
  EXPECT_EQ(away_hits, 0);
}

TEST(Window, OpensCentredWithItsSizeLimitsTitleAndIcon) {
  const HarnessRun run = run_harness({"--page", PAGES.string(), "--config", R"({"scenario":"window"})"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.report("error"), "(not reported)");

  const json::Value initial = run.parsed("initial");
  EXPECT_EQ(member(initial, "title"), R"("Vantor Quell")");
  EXPECT_EQ(number(initial, "width"), 920);
  EXPECT_EQ(number(initial, "height"), 780);
  EXPECT_NEAR(number(initial, "x"), (number(initial, "monitor_width") - 920) / 2, 1) << run.report("initial");
  EXPECT_NEAR(number(initial, "y"), (number(initial, "monitor_height") - 780) / 2, 1)
      << run.report("initial");
  EXPECT_EQ(member(initial, "has_min"), "true");
  EXPECT_EQ(number(initial, "min_width"), 720);
  EXPECT_EQ(number(initial, "min_height"), 640);
  EXPECT_EQ(member(initial, "has_max"), "false");
  EXPECT_EQ(member(initial, "resizable"), "true");
  EXPECT_EQ(number(initial, "icon_width"), 32);
  EXPECT_EQ(number(initial, "icon_height"), 32);
  // Both parts of WM_CLASS are the configuration's identifier, the name of the desktop entry that
  // claims the window, whatever the program's file is called (here the harness's).
  EXPECT_EQ(member(initial, "wm_class"),
            R"(["com.brellix.vantorquell.launcher","com.brellix.vantorquell.launcher"])");

  // It cannot be made smaller than its minimum and has no maximum.
  const json::Value shrunk = run.parsed("shrunk");
  EXPECT_EQ(number(shrunk, "width"), 720) << run.report("shrunk");
  EXPECT_EQ(number(shrunk, "height"), 640);
  const json::Value grown = run.parsed("grown");
  EXPECT_EQ(number(grown, "width"), 2400) << run.report("grown");
  EXPECT_EQ(number(grown, "height"), 1900);
}

// The program's own page assets, as the launcher shows them; the screenshot is kept for review.
TEST(Window, ShowsTheProgramsOwnPageAndEndsWithZeroWhenClosed) {
  const fs::path shot = fs::path(VQ_BINARY_DIR) / "artifacts/window-main.png";
  fs::remove(shot);
  const HarnessRun run = run_harness({"--probe", shot.string()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  std::string title;
  const fs::path index = fs::path(VQ_SOURCE_DIR) / "ui/index.html";
  if (fs::exists(index)) {
    std::smatch m;
    const std::string markup = test::read_file(index);
    if (std::regex_search(markup, m, std::regex("<title>([^<]*)</title>"))) title = m[1];
  }
  const json::Value page = run.parsed("page");
  EXPECT_EQ(member(page, "title"), json::quote(title)) << run.report("page");
  EXPECT_EQ(member(page, "api"), R"("object")");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(test::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(Window, FatalStartupFailuresEndWith101BeforeAnyWindow) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    std::string stderr_text;
    bool builds_application;
  } cases[] = {
      {{"--fail-context", "no context today"},
       true,
       "the generated application context failed during creation: no context today\n",
       false},
      // Without a display the failure is the application's, after the context was built.
      {{}, false, "error while running Vantor Quell launcher: cannot open display: \n", true},
  };
  for (const auto& c : cases) {
    const HarnessRun run = run_harness(c.args, c.display);
    EXPECT_EQ(run.exit_code, 101) << c.stderr_text;
    EXPECT_EQ(run.stderr_text, c.stderr_text);
    const bool built = std::find(run.lines.begin(), run.lines.end(),
                                 R"({"harness":"building the application"})") != run.lines.end();
    EXPECT_EQ(built, c.builds_application) << c.stderr_text;
  }
}

// WebKitWebDriver can drive the window of a harness started with --automation: the page, its title,
// the global API object and a command through it.
TEST(Window, WebDriverDrivesTheWindowOfAnAutomatedHarness) {
  test::TempDir home;
  const int port = test::free_port();
  const std::string port_arg = "--port=" + std::to_string(port);
  std::vector<std::string> env_text = {
      "HOME=" + home.path().string(),
      "XDG_CACHE_HOME=" + (fs::path(VQ_BINARY_DIR) / "window-test-cache").string(),
      "VANTOR_QUELL_DATA_DIR=" + (home / "data").string()};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH"}) {
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char program[] = "WebKitWebDriver";
  std::vector<char*> argv = {program, const_cast<char*>(port_arg.c_str()), nullptr};
  pid_t driver = -1;
  ASSERT_EQ(::posix_spawnp(&driver, program, nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{driver};

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = static_cast<bool>(client.Get("/status"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "WebKitWebDriver did not come up";

  const std::string capabilities = json::write(json::object(
      {{"capabilities",
        json::object(
            {{"alwaysMatch",
              json::object(
                  {{"webkitgtk:browserOptions",
                    json::object({{"binary", json::string(VQ_WINDOW_HARNESS)},
                                  {"args", json::array({json::string("--automation"), json::string("--page"),
                                                        json::string(PAGES.string())})}})}})}})}}));
  auto created = client.Post("/session", capabilities, "application/json");
  ASSERT_TRUE(created);
  auto session = json::parse(created->body);
  ASSERT_TRUE(session) << created->body;
  const json::Value* value = command::find_arg(*session, "value");
  const json::Value* id = value ? command::find_arg(*value, "sessionId") : nullptr;
  ASSERT_TRUE(id && id->kind == json::Kind::String) << created->body;
  const std::string base = "/session/" + id->text;

  const auto get = [&](const std::string& path) {
    auto r = client.Get(base + path);
    return r ? r->body : "(no answer)";
  };
  const auto script = [&](const std::string& kind, const std::string& source) {
    auto r =
        client.Post(base + "/execute/" + kind,
                    json::write(json::object({{"script", json::string(source)}, {"args", json::array({})}})),
                    "application/json");
    return r ? r->body : "(no answer)";
  };
  EXPECT_EQ(get("/url"), R"({"value":"vqapp://localhost/index.html"})");
  EXPECT_EQ(get("/title"), R"({"value":"window test"})");
  EXPECT_EQ(script("sync", "return typeof window.__vqShell"), R"({"value":"object"})");
  EXPECT_EQ(script("async",
                   "const done = arguments[0]; "
                   "window.__vqShell.core.invoke('test_echo', {value: 'driven'}).then(done, done);"),
            R"({"value":"driven"})");
  client.Delete(base);
}

}  // namespace
}  // namespace vq
