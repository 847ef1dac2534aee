// The access table: the granted keys it holds, the check of a call with denied, remote and program entries,
// its glob patterns, and the failures of its build.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/access.hpp"

namespace vq::context {
namespace {

// The commands the page may call, per plugin, in byte order: the binding content of the table.
const std::vector<std::pair<std::string, std::vector<std::string>>> GRANTED = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "ui_shell_version", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
      "resolve_external_bin"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
      "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
      "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
      "show_menu"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// Built once, on the first call, by a function-local static whose initialisation the language
// makes thread-safe. A failed build throws with the build's own text, so every test that reads the
// table fails with that reason instead of checking an empty table. A throw leaves the static
// uninitialised, so the next call tries the build again.
const AccessTable& table() {
  static const AccessTable built = [] {
    auto t = build_access_table();
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
  }();
  return built;
}

// Each plugin and command in GRANTED becomes a key of the form "plugin:<plugin>|<command>", for
// example "plugin:app|version". These keys are compared, in order, with the keys the table yields
// as it iterates.
TEST(AccessTable, HoldsExactlyTheGrantedKeysInByteOrder) {
  std::vector<std::string> expected;
  for (const auto& [plugin, commands] : GRANTED) {
    for (const auto& c : commands) expected.push_back("plugin:" + plugin + "|" + c);
  }
  std::vector<std::string> keys;
  std::size_t entries = 0;
  for (const auto& [key, list] : table().allowed) {
    keys.push_back(key);
    entries += list.size();
    // Each key has one entry except the four event keys, which have two. Every entry is for the
    // local page, names only the window glob "main", no web view patterns and no scope.
    EXPECT_EQ(list.size(), key.starts_with("plugin:event|") ? 2u : 1u) << key;
    for (const auto& e : list) {
      EXPECT_TRUE(e.page_origin.local) << key;
      ASSERT_EQ(e.window_patterns.size(), 1u) << key;
      EXPECT_EQ(e.window_patterns[0].text, "main");
      EXPECT_TRUE(e.webview_patterns.empty()) << key;
      EXPECT_FALSE(e.scope_key) << key;
    }
  }
  // Equal vectors only show byte order because the next line also proves the expected list is
  // sorted.
  EXPECT_EQ(keys, expected);  // the expected list is written in byte order
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
  // The 97 keys are the sum of the GRANTED counts: 8 + 4 + 5 + 22 + 9 + 1 + 16 + 4 + 28. The 101
  // entries are those 97 plus one extra for each of the 4 event keys.
  EXPECT_EQ(keys.size(), 97u);
  EXPECT_EQ(entries, 101u);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_TRUE(table().global_scopes.empty());
  // With this flag false, names without the "plugin:" prefix are not looked up for the local page,
  // which is why the cases below allow "get_status" and even an unknown name there.
  EXPECT_FALSE(table().checks_app_commands);
}

// The default CallSource passes as the local page in window "main", as its allowed cases show.
// Window labels are matched case-sensitively, so "Main" is refused. A key must match exactly:
// "titl" and "Event" miss.
TEST(AccessTable, Check) {
  command::CallSource main_page;
  command::CallSource remote_page{false, "https://example.invalid/", "main", "main"};
  command::CallSource other_window{true, "", "Main", "Main"};
  command::CallSource webview_only{true, "", "side", "main"};  // no entry names web views
  struct Case {
    const command::CallSource& source;
    std::string name;
    bool allowed;
  } cases[] = {
      {main_page, "plugin:event|listen", true},
      {main_page, "plugin:window|title", true},
      {main_page, "plugin:app|ui_shell_version", true},
      {main_page, "plugin:window|close", false},
      {main_page, "plugin:window|set_title", false},
      {main_page, "plugin:window|start_dragging", false},
      {main_page, "plugin:window|titl", false},
      {main_page, "plugin:Event|listen", false},
      {main_page, "plugin:nosuch|thing", false},
      {main_page, "get_status", true},  // the program's own commands are not checked for the local page
      {main_page, "no_such_command", true},
      {remote_page, "get_status", false},
      {remote_page, "save_player_config", false},
      {remote_page, "plugin:event|listen", false},
      {other_window, "plugin:event|listen", false},
      {other_window, "plugin:window|title", false},
      {other_window, "get_status", true},
      {webview_only, "plugin:event|listen", false},
  };
  // Every refusal carries the same text, "Command <name> not allowed by ACL", whatever the reason
  // it was refused.
  for (const auto& c : cases) {
    auto st = check_access(table(), c.source, c.name);
    EXPECT_EQ(st.ok(), c.allowed) << c.name << " from window " << c.source.window_label;
    if (!c.allowed) {
      EXPECT_EQ(st.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessTable, CheckHonoursDeniedRemoteAndProgramEntries) {
  AccessTable t;
  AccessEntry local{{true, {}}, {*compile_glob("ma*")}, {}, {}};
  AccessEntry remote{{false, *compile_glob("https://*.example.invalid/*")}, {*compile_glob("main")}, {}, {}};
  t.allowed["plugin:a|x"] = {local, remote};
  t.allowed["get_status"] = {remote};
  t.denied["plugin:a|x"] = {remote};
  // Turning the check on makes program commands such as "get_status" need a matching entry. That
  // entry here is remote only, so the local page and the non-matching origin "other.invalid" are
  // refused.
  t.checks_app_commands = true;

  command::CallSource main_page;
  command::CallSource mainframe{true, "", "mainframe", "mainframe"};
  command::CallSource remote_page{false, "https://app.example.invalid/index.html", "main", "main"};
  command::CallSource stranger{false, "https://other.invalid/", "main", "main"};
  EXPECT_TRUE(check_access(t, main_page, "plugin:a|x"));
  EXPECT_TRUE(check_access(t, mainframe, "plugin:a|x"));     // "ma*" is a pattern
  EXPECT_FALSE(check_access(t, remote_page, "plugin:a|x"));  // denied for that origin
  EXPECT_TRUE(check_access(t, remote_page, "get_status"));
  EXPECT_FALSE(check_access(t, stranger, "get_status"));
  EXPECT_FALSE(check_access(t, main_page, "get_status"));  // checked now, and no local entry
}

// The globs are case-sensitive and "?" takes exactly one character, so "m?in" misses "min". "[!m]"
// negates a class, and a leading "]" inside brackets is literal. An empty pattern matches only the
// empty subject.
TEST(Glob, Matches) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"m*", "main", true},
      {"*n", "main", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"[lm]ain", "main", true},
      {"[!m]ain", "main", false},
      {"[a-z]ain", "main", true},
      {"[]]", "]", true},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**", "anything", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    auto g = compile_glob(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.subject), c.matches) << c.pattern << " vs " << c.subject;
  }
  // An unclosed bracket fails to compile rather than being matched literally.
  EXPECT_FALSE(compile_glob("[main"));
}

TEST(AccessTable, BuildFailures) {
  // The catalogue has one plugin, "core:x", whose "default" set names the permission "allow-a",
  // and "allow-a" grants the command "a". Capabilities name these entries as "core:x:<set or
  // permission>".
  const std::string catalogue =
      R"({"core:x":{"sets":{"default":["allow-a"]},"permissions":{"allow-a":["a"]}}})";
  struct Case {
    std::string capability;
    std::string error_part;
  } cases[] = {
      {R"({"identifier":"c","local":true,"windows":["main"],"permissions":["core:x:allow-b"]})",
       "unknown permission `core:x:allow-b`"},
      {R"({"identifier":"c","local":true,"windows":["main"],"permissions":["core:y:default"]})",
       "unknown permission `core:y:default`"},
      {R"({"identifier":"c","local":true,"windows":["[main"],"permissions":["core:x:default"]})",
       "invalid pattern `[main`"},
      {R"({"identifier":"c","local":true,"permissions":[]})", "missing field `windows`"},
  };
  for (const auto& c : cases) {
    auto t = build_access_table(c.capability, catalogue);
    ASSERT_FALSE(t) << c.capability;
    // Only a part of each error is required, so text the build adds around the reason does not
    // break the check.
    EXPECT_NE(t.error().find(c.error_part), std::string::npos) << t.error();
  }
  auto ok = build_access_table(
      R"({"identifier":"c","local":true,"windows":["main"],"permissions":["core:x:default"]})", catalogue);
  ASSERT_TRUE(ok) << ok.error();
  // "core:x:default" resolves through the set to "allow-a" and then to the command "a". The
  // "core:" prefix is dropped, which gives the key "plugin:x|a".
  EXPECT_EQ(ok->allowed.count("plugin:x|a"), 1u);
}

}  // namespace
}  // namespace vq::context
