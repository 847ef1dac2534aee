// The launcher window end to end: the real start-up, window and page, driven through WebKitWebDriver
// under Xvfb, against a local release server and ticket service, with a fake game client and a fake
// launcher installer that record how they were started.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "product/constants.hpp"
#include "support/release.hpp"
#include "support/servers.hpp"
#include "support/support.hpp"
#include "support/zip_builder.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vq::test::WebDriver;

const fs::path ARTIFACTS = fs::path(VQ_SOURCE_DIR) / "tests/e2e/artifacts";
const std::string TICKET_HEX = [] {
  std::string hex;
  while (hex.size() < 362) hex += "0123456789abcdef";
  return hex.substr(0, 362);
}();

// Records its arguments, one per line, in the file that its environment names; the file appears
// whole, so a test never reads half a record.
std::string recorder(const std::string& variable) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$" + variable + ".tmp\" && mv \"$" + variable + ".tmp\" \"$" +
         variable + "\"\n";
}

// The ticket service: answers every POST to /mint/ticket with one ticket and remembers the requests.
class TicketService {
 public:
  std::string url() const { return server_.origin(); }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<std::string> bodies_;
  // Last: it serves from the members above as soon as it is made.
  vq::test::LocalServer server_{[this](httplib::Server& s) {
    s.Post("/mint/ticket", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        keys_.push_back(req.get_header_value("X-API-Key"));
        bodies_.push_back(req.body);
      }
      res.set_content(R"({"ticket_hex":")" + TICKET_HEX +
                          R"(","host":"halvane.test","port":7777,"expires_at":"2026-12-16T03:00:00Z"})",
                      "application/json");
    });
  }};
};

// One player's machine: an empty data folder, the release server with a client 1.0.0 (and, when
// asked, a launcher 0.2.0 with its installer), the ticket service, and the environment that points
// the launcher at them.
class Machine {
 public:
  explicit Machine(bool launcher_update = false)
      : data_(dir_ / "data"),
        client_record_(dir_ / "client-args.txt"),
        installer_record_(dir_ / "installer-args.txt"),
        exit_record_(dir_ / "exit-code.txt"),
        release_(std::make_unique<vq::test::ReleaseServer>()),
        env_data_(vq::product::ENV_DATA_DIR, data_.string()),
        env_manifest_(vq::product::ENV_MANIFEST_URL, release_->manifest_url()),
        env_mint_(vq::product::ENV_MINT_URL, tickets_.url()),
        env_client_("VQ_E2E_CLIENT_RECORD", client_record_.string()),
        env_installer_("VQ_E2E_INSTALLER_RECORD", installer_record_.string()),
        env_exit_("VQ_E2E_EXIT_RECORD", exit_record_.string()) {
    // Incompressible filler makes the archive large enough to be fetched in several cut attempts.
    std::string filler(256 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : filler) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    zip_ = vq::test::build_zip(
        {vq::test::zip_folder("VantorQuell/"),
         vq::test::zip_file("VantorQuell/vantor-quell-client", recorder("VQ_E2E_CLIENT_RECORD")),
         vq::test::zip_file("VantorQuell/assets.bin", filler)});
    release_->put("/files/client-1.0.0.zip", zip_);
    vq::manifest::Manifest m = vq::test::make_manifest("1.0.0", launcher_update ? "0.2.0" : "0.1.9");
    m.client.platforms[std::string(vq::product::PLATFORM_KEY)] =
        vq::test::client_payload_of(release_->url("/files/client-1.0.0.zip"), zip_, "vantor-quell-client");
    const std::string installer = recorder("VQ_E2E_INSTALLER_RECORD");
    release_->put("/files/setup.exe", installer);
    m.launcher.platforms[std::string(vq::product::PLATFORM_KEY)] =
        vq::test::platform_payload_of(release_->url("/files/setup.exe"), installer);
    release_->publish(m);
  }

  vq::test::ReleaseServer& release() { return *release_; }
  TicketService& tickets() { return tickets_; }
  std::size_t zip_size() const { return zip_.size(); }
  // The release server goes away; its address then refuses connections.
  void go_offline() { release_.reset(); }

  // The launcher window, started through the driver. With `record_exit` a wrapper records the
  // program's exit code; only the test in which the program ends by itself uses it, because the
  // driver ends the process it started, which would then be the wrapper and not the window.
  std::unique_ptr<WebDriver> start(bool record_exit = false) {
    fs::remove(exit_record_);
    auto driver =
        record_exit
            ? std::make_unique<WebDriver>(VQ_E2E_WRAPPER,
                                          std::vector<std::string>{VQ_WINDOW_HARNESS, "--automation"})
            : std::make_unique<WebDriver>(VQ_WINDOW_HARNESS, std::vector<std::string>{"--automation"});
    driver->wait_until(
        "return document.readyState === 'complete' && !!document.getElementById('status-text')", "the page");
    return driver;
  }

  // The arguments a fake program was started with, once it has been; nullopt after the wait.
  std::optional<std::vector<std::string>> record(const fs::path& path,
                                                 std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // printf with no arguments still writes one empty line.
    if (lines == std::vector<std::string>{""}) lines.clear();
    return lines;
  }
  std::optional<std::vector<std::string>> client_args() { return record(client_record_); }
  std::optional<std::vector<std::string>> installer_args() { return record(installer_record_); }
  std::optional<std::vector<std::string>> exit_code() { return record(exit_record_); }
  void forget_client_start() { fs::remove(client_record_); }

 private:
  vq::test::TempDir dir_;
  fs::path data_, client_record_, installer_record_, exit_record_;
  TicketService tickets_;
  std::unique_ptr<vq::test::ReleaseServer> release_;
  vq::test::ScopedEnv env_data_, env_manifest_, env_mint_, env_client_, env_installer_, env_exit_;
  std::string zip_;
};

std::string js_text(WebDriver& d, const std::string& id) {
  return d.execute("return document.getElementById('" + id + "').textContent;").text;
}

bool js_flag(WebDriver& d, const std::string& expression) {
  const vq::json::Value v = d.execute("return !!(" + expression + ");");
  return v.kind == vq::json::Kind::Bool && v.boolean;
}

// Polls `condition` (a script expression) until it holds. An error chip ends the wait at once, so a
// failing command is reported with its own words.
void wait_page(WebDriver& d, const std::string& condition, const std::string& what,
               std::chrono::milliseconds limit = 30s) {
  const std::string script =
      "const text = (id) => document.getElementById(id).textContent;"
      "if (" +
      condition +
      ") return 'reached';"
      "if (!document.getElementById('status-chip').classList.contains('err')) return '';"
      "return text('status-text') + ' / ' + text('identity-blurb');";
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string seen = d.execute(script).text;
    if (seen == "reached") return;
    if (!seen.empty()) throw std::runtime_error("waiting for " + what + ", the page shows " + seen);
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("timed out waiting for " + what + " (the chip reads " +
                               js_text(d, "status-text") + ")");
    }
    std::this_thread::sleep_for(50ms);
  }
}

void wait_chip(WebDriver& d, const std::string& text) {
  wait_page(d, "text('status-text') === " + vq::json::quote(text), "the chip to read " + text);
}

// The web view paints a moment after the document changes; the picture waits for two frames.
void save_screenshot(WebDriver& d, const std::string& name) {
  d.execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  fs::create_directories(ARTIFACTS);
  std::ofstream(ARTIFACTS / (name + ".png"), std::ios::binary) << d.screenshot_png();
}

const char* const PLAY_ENABLED = "!document.getElementById('btn-play').disabled";

TEST(Window, AtLoadOffersTheClientUnderTheRunningVersion) {
  Machine machine;
  auto d = machine.start();
  wait_chip(*d, "UPDATE AVAILABLE");
  EXPECT_EQ(js_text(*d, "client-version"), "LAUNCHER — 0.1.9");
  EXPECT_EQ(d->text("#btn-play"), "UPDATE & PLAY");
  EXPECT_TRUE(js_flag(*d, PLAY_ENABLED));
  EXPECT_TRUE(js_flag(*d, "document.getElementById('progress-zone').hidden"));
  save_screenshot(*d, "start");
}

TEST(Window, PlayOnAFreshMachineDownloadsInstallsAndStartsTheClient) {
  Machine machine;
  // Four cut attempts before the whole archive arrives keep the download going for a few seconds.
  vq::test::Fault cut;
  cut.drop_after = machine.zip_size() / 8;
  cut.times = 4;
  machine.release().set_fault("/files/client-1.0.0.zip", cut);
  auto d = machine.start();
  wait_chip(*d, "UPDATE AVAILABLE");
  d->click("#btn-play");
  wait_page(*d, "!document.getElementById('progress-zone').hidden", "the progress block");
  EXPECT_EQ(js_text(*d, "progress-label"), "DOWNLOADING");
  save_screenshot(*d, "download");

  wait_chip(*d, "LAUNCHED");
  EXPECT_EQ(machine.client_args(), std::vector<std::string>{});
  // The block is hidden again before the launch; its last bytes line shows the whole archive.
  EXPECT_TRUE(js_flag(*d, "document.getElementById('progress-zone').hidden"));
  const std::string bytes = js_text(*d, "progress-bytes");
  EXPECT_EQ(bytes.substr(0, bytes.find(" / ")), bytes.substr(bytes.find(" / ") + 3)) << bytes;
  EXPECT_GE(machine.release().request_count("/files/client-1.0.0.zip"), 5u);
  EXPECT_EQ(d->text("#btn-play"), "PLAY");
  save_screenshot(*d, "launched");
}

TEST(Window, SaveOperatorThenPlayStartsTheClientWithATicket) {
  Machine machine;
  auto d = machine.start();
  wait_chip(*d, "UPDATE AVAILABLE");
  d->type("#inp-key", "kvt_game_e2e_0123456789");
  d->type("#inp-name", "Nyx");
  d->click("#btn-save-id");
  wait_chip(*d, "OPERATOR SAVED");
  EXPECT_EQ(js_text(*d, "identity-blurb"), "Operator Nyx is cleared to join Halvane.");
  EXPECT_EQ(d->execute("return document.getElementById('inp-key').value;").text, "");

  d->click("#btn-play");
  wait_chip(*d, "LAUNCHED — JOINING HALVANE");
  EXPECT_EQ(machine.client_args(), (std::vector<std::string>{"--realtime", "7777", "--host", "halvane.test",
                                                             "--ticket-hex", TICKET_HEX}));
  EXPECT_EQ(machine.tickets().keys(), std::vector<std::string>{"kvt_game_e2e_0123456789"});
  EXPECT_EQ(machine.tickets().bodies(), std::vector<std::string>{R"({"display_name":"Nyx"})"});
}

TEST(Window, OfflineWithAnInstalledClientPlayStillLaunchesIt) {
  Machine machine;
  {
    auto d = machine.start();
    wait_chip(*d, "UPDATE AVAILABLE");
    d->click("#btn-play");
    wait_chip(*d, "LAUNCHED");
    d->quit();
  }
  machine.forget_client_start();
  machine.go_offline();

  auto d = machine.start();
  wait_chip(*d, "UPDATE CHECK FAILED");
  const std::string blurb = js_text(*d, "client-blurb");
  const std::string tail = " A verified client is already installed — PLAY will launch it.";
  ASSERT_GT(blurb.size(), tail.size());
  EXPECT_EQ(blurb.substr(blurb.size() - tail.size()), tail);
  EXPECT_EQ(d->text("#btn-play"), "PLAY");
  EXPECT_TRUE(js_flag(*d, PLAY_ENABLED));
  d->click("#btn-play");
  wait_chip(*d, "LAUNCHED");
  EXPECT_EQ(machine.client_args(), std::vector<std::string>{});
}

TEST(Window, LauncherUpdateRunsTheInstallerSilentlyAndEnds) {
  Machine machine(/*launcher_update=*/true);
  auto d = machine.start(/*record_exit=*/true);
  wait_chip(*d, "LAUNCHER UPDATE");
  EXPECT_EQ(d->text("#btn-play"), "UPDATE LAUNCHER");
  // The program ends once it has started the installer, and the window goes with it. It may be gone
  // before WebKitWebDriver has answered the click, which the driver then reports as an error of the
  // click. What the click did is what counts: the installer ran and the program ended with 0. A click
  // that failed for any other reason starts no installer and ends no program.
  std::string click_error = "(none)";
  try {
    d->click("#btn-play");
  } catch (const std::runtime_error& e) {
    click_error = e.what();
  }
  EXPECT_EQ(machine.installer_args(), std::vector<std::string>{"/S"}) << "the click's error: " << click_error;
  EXPECT_EQ(machine.exit_code(), std::vector<std::string>{"0"}) << "the click's error: " << click_error;
}

}  // namespace
