// The per-user installer of build/package/ as a player meets it, under a temporary home and Xvfb: a
// silent install puts exactly the layout under ~/.local and its uninstaller takes all of it back; the
// installed launcher starts from its desktop entry and shows its window; a silent install over a
// running launcher leaves it running and starts the new one once it has ended; and a launcher update
// pressed in the installed window runs the real installer of a newer release.

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "product/constants.hpp"
#include "support/bridge.hpp"
#include "support/release.hpp"
#include "support/servers.hpp"
#include "support/skip.hpp"
#include "support/support.hpp"
#include "window/x11_hints.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeDriver;

const fs::path SOURCE = VQ_SOURCE_DIR;
const std::string ID = VQ_IDENTIFIER;
const fs::path INSTALLER =
    fs::path(VQ_BINARY_DIR) / "package" / ("vantor-quell-launcher-" VQ_VERSION "-setup.run");
const std::string PROGRAM = "bin/vantor-quell-launcher";
const std::string UNINSTALLER = "bin/vantor-quell-launcher-uninstall";
const std::string ENTRY = "share/applications/" + ID + ".desktop";
const std::string ICON_32 = "share/icons/hicolor/32x32/apps/" + ID + ".png";
// What the desktop tools keep beside the files when they exist.
const std::vector<std::string> CACHES = {"share/applications/mimeinfo.cache",
                                         "share/icons/hicolor/icon-theme.cache"};

std::vector<std::string> layout() {
  std::ifstream in(SOURCE / "tests/package/layout.txt");
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);) files.push_back(line);
  return files;
}

// Every file, link and folder below `root`, by its path from there, with the digest of a file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    seen[name] = entry.is_directory() ? "(folder)" : test::sha256_hex(test::read_file(entry.path()));
  }
  return seen;
}

std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with exactly `env` (and PATH); a program it starts may outlive it.
Ran run(BridgeDriver::Env env, std::vector<std::string> command, std::chrono::milliseconds limit = 120s) {
  BridgeDriver program(std::move(env), std::move(command), limit);
  program.close_input();
  Ran ran;
  ran.code = program.wait_exit();
  for (const auto& line : program.lines()) ran.out += line + "\n";
  ran.err = program.stderr_text();
  return ran;
}

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null").c_str()) == 0;
}

std::vector<pid_t> processes() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// What a process's link in /proc reads ("exe", "cwd"), or "" when it cannot be read.
std::string proc_link(pid_t pid, const char* name) {
  std::error_code error;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / name, error).string();
}

// The processes whose program file reads `exe` (a replaced one reads "… (deleted)"), found by their
// program and never by their name, which a script that starts them can change.
std::vector<pid_t> running(const std::string& exe) {
  std::vector<pid_t> pids;
  for (pid_t pid : processes()) {
    if (proc_link(pid, "exe") == exe) pids.push_back(pid);
  }
  return pids;
}

// A home of its own for one test, with the installer's unpacking folder inside it. At the end every
// process that runs a program from it, or stands in it, is ended by its id: the launchers and
// installers that the test set going.
class Home {
 public:
  Home() { fs::create_directories(home_ / "tmp"); }
  ~Home() {
    const std::string root = dir_.path().string() + "/";
    for (pid_t pid : processes()) {
      if (proc_link(pid, "exe").starts_with(root) || (proc_link(pid, "cwd") + "/").starts_with(root)) {
        ::kill(pid, SIGKILL);
      }
    }
  }
  const fs::path& root() const { return dir_.path(); }
  const fs::path& path() const { return home_; }
  fs::path local(const std::string& name) const { return home_ / ".local" / name; }
  std::string program() const { return local(PROGRAM).string(); }

  BridgeDriver::Env env() const { return {{"HOME", home_.string()}, {"TMPDIR", (home_ / "tmp").string()}}; }
  BridgeDriver::Env display_env() const {
    BridgeDriver::Env env = this->env();
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }
  // What the launcher and an installer that starts it get: the display, a cache of fonts shared across
  // runs, and the manifest's address; by default one where nothing answers.
  BridgeDriver::Env launcher_env(std::string manifest_url = "") const {
    BridgeDriver::Env env = display_env();
    env["XDG_CACHE_HOME"] = (fs::path(VQ_BINARY_DIR) / "window-test-cache").string();
    if (manifest_url.empty()) {
      manifest_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/m.json";
    }
    env[product::ENV_MANIFEST_URL] = manifest_url;
    return env;
  }

 private:
  test::TempDir dir_;
  fs::path home_ = dir_ / "home dir";
};

// The installer's payload, unpacked by the installer itself without running its script.
fs::path unpack(const fs::path& installer, const fs::path& into) {
  const Ran ran = run({}, {installer.string(), "--noexec", "--target", into.string()});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  return into;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::istringstream in(text); std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A key of a desktop entry as a desktop reads it, and its Exec key as the program and arguments a
// desktop starts.
std::string entry_key(const fs::path& entry, const char* key) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) return "(no entry)";
  g_autofree char* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
  return value ? value : "(no key)";
}
std::vector<std::string> entry_command(const fs::path& entry) {
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(entry_key(entry, "Exec").c_str(), nullptr, &argv, nullptr)) return {};
  std::vector<std::string> command(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  return command;
}

// Each installed file is the payload's byte for byte, except the desktop entry, whose Exec key names
// the installed program, and the uninstaller, which is its template with the files of this install.
void expect_installed_from(const Home& home, const fs::path& payload) {
  for (const auto& name : files_below(payload / "root")) {
    SCOPED_TRACE(name);
    const std::string installed = test::read_file(home.local(name));
    const std::string shipped = test::read_file(payload / "root" / name);
    if (name != ENTRY) {
      EXPECT_TRUE(installed == shipped);
      continue;
    }
    std::vector<std::string> want = lines_of(shipped), got = lines_of(installed);
    ASSERT_EQ(want.size(), got.size()) << installed;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!want[i].starts_with("Exec=")) {
        EXPECT_EQ(got[i], want[i]);
      }
    }
    EXPECT_EQ(entry_command(home.local(name)), std::vector<std::string>{home.program()}) << installed;
  }
  const std::string uninstaller = test::read_file(home.local(UNINSTALLER));
  const std::string tmpl = test::read_file(payload / "uninstall.sh");
  const std::size_t marker = tmpl.find("# @INSTALLED@\n");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_TRUE(uninstaller.starts_with(tmpl.substr(0, marker))) << uninstaller;
  EXPECT_TRUE(uninstaller.ends_with(tmpl.substr(marker + 14))) << uninstaller;
}

// ---- The window of another process, as the X server shows it ---------------------------------

GdkDisplay* display() {
  static GdkDisplay* opened = gdk_init_check(nullptr, nullptr) ? gdk_display_get_default() : nullptr;
  return opened;
}

struct Seen {
  bool found = false;
  unsigned long x_id = 0;
  std::string title;
  int width = 0;
  int height = 0;
  WmClass wm_class;
  WmIcon icon;
  // The page's colours among the window's pixels: its near-black ground, its light text, its ember.
  double dark = 0;
  int light = 0;
  int ember = 0;
};

void count_colours(GdkWindow* window, Seen& seen) {
  g_autoptr(GdkPixbuf) shot = gdk_pixbuf_get_from_window(window, 0, 0, seen.width, seen.height);
  if (shot == nullptr) return;
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const auto near = [](int value, int want) { return std::abs(value - want) < 24; };
  long dark = 0;
  for (int y = 0; y < seen.height; ++y) {
    for (int x = 0; x < seen.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::max({p[0], p[1], p[2]}) < 0x30) {
        ++dark;
      } else if (std::min({p[0], p[1], p[2]}) > 0xc0) {
        ++seen.light;
      } else if (near(p[0], 0xe8) && near(p[1], 0x5d) && near(p[2], 0x04)) {
        ++seen.ember;
      }
    }
  }
  seen.dark = static_cast<double>(dark) / (seen.width * seen.height);
}

Seen look_at(pid_t pid) {
  Seen seen;
  GdkDisplay* shown = display();
  if (shown == nullptr) return seen;
  GdkWindow* window = find_window_of(shown, pid);
  if (window == nullptr) return seen;
  with_x_errors_trapped(shown, [&] {
    seen.found = true;
    seen.x_id = x_id_of(window);
    seen.title = read_title(window);
    gdk_window_get_geometry(window, nullptr, nullptr, &seen.width, &seen.height);
    seen.wm_class = read_wm_class(window);
    seen.icon = read_wm_icon(window);
    count_colours(window, seen);
  });
  g_object_unref(window);
  return seen;
}

// The page is drawn: mostly its dark ground, with light text and the ember mark on it (a window
// whose page has not loaded is white). PLAY is offered once its button is lit, a wide ember block.
bool page_drawn(const Seen& seen) {
  return seen.found && seen.dark > 0.5 && seen.light > 200 && seen.ember > 20;
}
bool play_offered(const Seen& seen) {
  return page_drawn(seen) && seen.ember > 2000;
}

std::string describe(const Seen& seen) {
  return "window found " + std::to_string(seen.found) + ", " + std::to_string(seen.width) + "x" +
         std::to_string(seen.height) + " \"" + seen.title + "\", dark " + std::to_string(seen.dark) +
         ", light " + std::to_string(seen.light) + ", ember " + std::to_string(seen.ember);
}

Seen wait_for_window(pid_t pid, bool (*ready)(const Seen&), std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Seen seen = look_at(pid);
  while (!ready(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    seen = look_at(pid);
  }
  return seen;
}

// The launcher's window as the desktop entry promises it: its title and size, both parts of WM_CLASS
// the entry's StartupWMClass, and its icon the entry's icon, the theme's 32-pixel image.
void expect_window_of_entry(const Home& home, const Seen& seen) {
  ASSERT_TRUE(page_drawn(seen)) << describe(seen);
  EXPECT_EQ(seen.title, "Vantor Quell");
  EXPECT_EQ(seen.width, 920);
  EXPECT_EQ(seen.height, 780);
  const fs::path entry = home.local(ENTRY);
  EXPECT_EQ(seen.wm_class.instance, entry_key(entry, "StartupWMClass"));
  EXPECT_EQ(seen.wm_class.name, entry_key(entry, "StartupWMClass"));
  EXPECT_EQ(entry_key(entry, "Icon"), ID);
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_file(home.local(ICON_32).c_str(), nullptr);
  ASSERT_NE(icon, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  const guint8* pixels = gdk_pixbuf_get_pixels(icon);
  const std::vector<std::uint8_t> theme(pixels, pixels + 32 * 32 * 4);
  EXPECT_EQ(seen.icon.width, 32);
  EXPECT_EQ(seen.icon.height, 32);
  EXPECT_TRUE(seen.icon.rgba == theme) << "the window's icon is not the theme's " << ICON_32;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(INSTALLER)) {
      VQ_SKIP_OUTSIDE_CI(INSTALLER.string() << " is missing (scripts/package makes it)");
    }
  }
  // Starts the launcher as its desktop entry says.
  std::unique_ptr<BridgeDriver> start_launcher(const Home& home, const std::string& manifest_url = "") {
    return std::make_unique<BridgeDriver>(home.launcher_env(manifest_url), entry_command(home.local(ENTRY)),
                                          120s);
  }
};

// A folder of every program of the system but the desktop tools, for an installer that must work
// where they are not installed.
fs::path path_without_desktop_tools(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* system : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    for (const auto& entry : fs::directory_iterator(system)) {
      const std::string name = entry.path().filename();
      if (name == "update-desktop-database" || name == "gtk-update-icon-cache") continue;
      std::error_code exists;
      fs::create_symlink(entry.path(), folder / name, exists);
    }
  }
  return folder;
}

TEST_F(Installer, SilentInstallPutsExactlyTheLayoutAndTheUninstallerTakesItAllBack) {
  struct Case {
    std::string name;
    bool desktop_tools;
    std::string data_home;  // XDG_DATA_HOME: "" unset, "{root}" the test's folder
    bool data_home_counts;  // false: not absolute, so the default stands
  } cases[] = {
      {"the desktop tools refresh their caches", true, "", false},
      {"without the desktop tools, under XDG_DATA_HOME", false, "{root}/xdg data", true},
      {"a relative XDG_DATA_HOME is no setting", true, "relative/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    BridgeDriver::Env env = home.env();
    std::string data_home = c.data_home;
    if (data_home.starts_with("{root}")) data_home = home.root().string() + data_home.substr(6);
    if (!data_home.empty()) env["XDG_DATA_HOME"] = data_home;
    test::TempDir path;
    if (!c.desktop_tools) env["PATH"] = path_without_desktop_tools(path.path()).string();
    const fs::path share = c.data_home_counts ? fs::path(data_home) : home.local("share");
    // The data folder stands beside the installed files and stays as it is.
    test::write_file(share / "VantorQuell/client/game.bin", "the installed game");
    test::write_file(share / "VantorQuell/player.json", R"({"name":"Nova"})");
    const auto before = snapshot(home.root());

    const Ran ran = run(env, {INSTALLER.string(), "/S"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");  // silent

    std::vector<std::string> wanted = layout();
    wanted.push_back(UNINSTALLER);
    if (c.desktop_tools) wanted.insert(wanted.end(), CACHES.begin(), CACHES.end());
    std::vector<std::string> installed;
    for (const auto& name : files_below(home.local("bin"))) installed.push_back("bin/" + name);
    for (const auto& name : files_below(share)) {
      if (!name.starts_with("VantorQuell/")) installed.push_back("share/" + name);
    }
    std::sort(wanted.begin(), wanted.end());
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, wanted);
    EXPECT_EQ(entry_command(share / ENTRY.substr(6)), std::vector<std::string>{home.program()});
    EXPECT_EQ(fs::status(home.program()).permissions() & fs::perms::all, fs::perms(0755));
    if (c.desktop_tools) {
      // The home's name has a blank in it, which the entry quotes.
      EXPECT_EQ(run(env, {"/usr/bin/env", "desktop-file-validate", (share / ENTRY.substr(6)).string()}).code,
                0);
    }

    const Ran removed = run(env, {home.local(UNINSTALLER).string()});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(snapshot(home.root()), before);
  }
}

TEST_F(Installer, TheInstalledLauncherShowsItsWindowFromItsDesktopEntry) {
  Home home;
  const Ran ran = run(home.env(), {INSTALLER.string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // Without "/S" it says what it put where.
  for (const auto& name : layout())
    EXPECT_NE(ran.out.find(home.local(name).string()), std::string::npos) << name;
  EXPECT_NE(ran.out.find(home.local(UNINSTALLER).string()), std::string::npos) << ran.out;
  test::TempDir payload;
  expect_installed_from(home, unpack(INSTALLER, payload / "payload"));

  {
    const auto launcher = start_launcher(home);
    expect_window_of_entry(home, wait_for_window(launcher->pid(), page_drawn));
  }
  // The launcher made its data folder beside the installed files; the uninstaller leaves it alone and
  // takes everything else.
  const fs::path data = home.local("share/VantorQuell");
  ASSERT_TRUE(fs::is_directory(data));
  const auto data_before = snapshot(data);
  ASSERT_EQ(run(home.env(), {home.local(UNINSTALLER).string()}).code, 0);
  EXPECT_EQ(snapshot(data), data_before);
  std::vector<std::string> left;
  for (const auto& name : files_below(home.path() / ".local")) {
    if (!name.starts_with("share/VantorQuell/")) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(test::names_in(home.path() / ".local"), std::vector<std::string>{"share"});
  EXPECT_EQ(test::names_in(home.path() / ".local/share"), std::vector<std::string>{"VantorQuell"});
}

TEST_F(Installer, ASilentInstallOverARunningLauncherStartsTheNewOneOnceTheOldHasEnded) {
  Home home;
  ASSERT_EQ(run(home.env(), {INSTALLER.string(), "/S"}).code, 0);
  auto old = start_launcher(home);
  ASSERT_TRUE(page_drawn(wait_for_window(old->pid(), page_drawn)));

  BridgeDriver installer(home.launcher_env(), {INSTALLER.string(), "/S"}, 120s);
  installer.close_input();
  // The new program is renamed over the running one, which goes on with its own, now deleted.
  ASSERT_TRUE(test::eventually(
      [&] { return running(home.program() + " (deleted)") == std::vector{old->pid()}; }, 60s));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(page_drawn(look_at(old->pid())));
  EXPECT_EQ(running(home.program()), std::vector<pid_t>{}) << "a second launcher beside the open one";

  old->kill();
  EXPECT_EQ(installer.wait_exit(), 0) << installer.stderr_text();
  std::vector<pid_t> started;
  ASSERT_TRUE(test::eventually([&] { return (started = running(home.program())).size() == 1; }, 30s));
  EXPECT_EQ(::getsid(started[0]), started[0]) << "the new launcher runs in a session of its own";
  expect_window_of_entry(home, wait_for_window(started[0], page_drawn));
}

// The launcher's own update through the real installer: a signed manifest names a newer launcher
// whose payload is an installer made like ours, with a program that differs from the installed one;
// PLAY in the installed window downloads and verifies it, starts it with "/S" and ends with 0, and
// the installer brings the new launcher's window back.
TEST_F(Installer, ALauncherUpdateInstallsTheNewerInstallerAndTheLauncherComesBack) {
  for (const char* tool : {"xdotool", "makeself"}) {
    if (!on_path(tool)) {
      VQ_SKIP_OUTSIDE_CI(tool << " is missing (scripts/setup installs it)");
    }
  }
  Home home;
  ASSERT_EQ(run(home.env(), {INSTALLER.string(), "/S"}).code, 0);

  // The newer installer: our payload, its program with bytes after its end, which the system's
  // loader ignores, so that the installed program shows which installer wrote it.
  test::TempDir work;
  const fs::path payload = unpack(INSTALLER, work / "payload");
  std::ofstream(payload / "root" / PROGRAM, std::ios::app | std::ios::binary) << "\nlauncher 0.2.0\n";
  const fs::path newer = work / "newer-setup.run";
  const Ran made = run({}, {(SOURCE / "packaging/make-installer").string(), payload.string(), newer.string(),
                            "Vantor Quell Launcher 0.2.0"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string newer_bytes = test::read_file(newer);

  test::ReleaseServer server;
  server.put("/launcher/setup.run", newer_bytes);
  manifest::Manifest m = test::make_manifest("1.4.0", "0.2.0");
  m.launcher.platforms[std::string(product::PLATFORM_KEY)] =
      test::platform_payload_of(server.url("/launcher/setup.run"), newer_bytes);
  server.publish(m);

  auto old = start_launcher(home, server.manifest_url());
  const Seen offered = wait_for_window(old->pid(), play_offered);
  ASSERT_TRUE(play_offered(offered)) << describe(offered);
  // PLAY is the first control the keyboard reaches.
  const Ran pressed =
      run(home.display_env(), {"/usr/bin/env", "xdotool", "windowfocus", "--sync",
                               std::to_string(offered.x_id), "key", "--clearmodifiers", "Tab", "Return"});
  ASSERT_EQ(pressed.code, 0) << pressed.err;
  EXPECT_EQ(old->wait_exit(), 0) << old->stderr_text();

  std::vector<pid_t> back;
  ASSERT_TRUE(test::eventually([&] { return (back = running(home.program())).size() == 1; }, 60s));
  const Seen seen = wait_for_window(back[0], page_drawn);
  EXPECT_TRUE(page_drawn(seen)) << describe(seen);
  EXPECT_EQ(seen.title, "Vantor Quell");
  expect_installed_from(home, payload);
  EXPECT_TRUE(test::read_file(home.program()).ends_with("\nlauncher 0.2.0\n"));
  const fs::path downloaded =
      home.local("share/VantorQuell/downloads/launcher-windows-x86_64-0.2.0-setup.exe");
  EXPECT_TRUE(test::read_file(downloaded) == newer_bytes);
}

}  // namespace
}  // namespace vq
