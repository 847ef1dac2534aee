#pragma once
// The access table: which of the shell's built-in commands a page may call, built at start-up from
// the capability in config/ and the shell's catalogue of its core plugins' permissions, and the check
// the shell makes before it runs a command for a page.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/json/json.hpp"
#include "platform/command/command.hpp"

namespace vq::context {

// A label or address pattern in glob syntax: `?` one character, `*` any run of characters, `[abc]`,
// `[a-z]` and `[!abc]` one character of (or not of) a set; everything else stands for itself.
// Matching is case-sensitive and covers the whole text.
struct Glob {
  std::string text;
  bool matches(std::string_view subject) const;
};
// "invalid pattern `{}`: unclosed character class" and the like.
Result<Glob> compile_glob(std::string_view pattern);

struct PageOrigin {
  bool local = true;  // a page served from the program's own page files
  Glob url;           // when not local: the pattern the page's address must match
};

struct AccessEntry {
  PageOrigin page_origin;
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

// Allow and deny lists that a permission attaches to the commands it grants.
struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<AccessEntry>> allowed;  // keys compared byte by byte
  std::map<std::string, std::vector<AccessEntry>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool checks_app_commands = false;
};

// The table of this program, from the capability and the catalogue embedded at build time.
Result<AccessTable> build_access_table();
// The same from the texts of a capability and a catalogue.
Result<AccessTable> build_access_table(std::string_view capability_json, std::string_view catalogue_json);

// The shell's check of one page call: built-in ("plugin:") names always, the program's own names only
// for a page that is not local or when the table checks them. Refused: "Command {} not allowed by ACL".
Status check_access(const AccessTable& table, const command::CallSource& source, std::string_view name);

}  // namespace vq::context
