// The access table, built from the capability and the permission catalogue, and the check of a call.

#include "context/access.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "base/os_error.hpp"
#include "platform/command/args.hpp"

// These symbols are defined outside this file at build time; they are read only as byte ranges of
// the given sizes, so no terminating NUL is needed.
extern const unsigned char vq_capability_main[];
extern const std::size_t vq_capability_main_size;
extern const unsigned char vq_permission_catalogue[];
extern const std::size_t vq_permission_catalogue_size;

namespace vq::context {
namespace {

// The end of the character class that opens at `open` (the index of its closing bracket), or npos.
// A closing bracket right after the opening one (or after its "!") belongs to the set.
std::size_t class_end(std::string_view pattern, std::size_t open) {
  // Skips an optional "!" and then one "]" that would otherwise close the class at once, so "[]a]"
  // ends at index 3, and so does "[!]]".
  std::size_t i = open + 1;
  if (i < pattern.size() && pattern[i] == '!') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == ']') return i;
  }
  return std::string_view::npos;
}

// Whether `c` belongs to the class whose body (the text between its brackets) is `body`.
bool class_matches(std::string_view body, unsigned char c) {
  bool negate = false;
  if (!body.empty() && body[0] == '!') {
    negate = true;
    body.remove_prefix(1);
  }
  bool found = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto lo = static_cast<unsigned char>(body[i]);
    // A "-" forms a range only with a character on each side, so in "a-" or "-a" it stands for
    // itself; "a-c" takes 'a' through 'c' by byte value.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      const auto hi = static_cast<unsigned char>(body[i + 2]);
      if (lo <= c && c <= hi) found = true;
      i += 2;
    } else if (lo == c) {
      found = true;
    }
  }
  // The comparison with negate inverts the result: with body "!a-c", 'b' is found and yields
  // false, while 'x' yields true.
  return found != negate;
}

// Of a member named twice the later value wins, as in every map the program reads.
const json::Value* member(const json::Value& object, std::string_view key) {
  return command::find_arg(object, key);
}

// A value that is not a sequence, or any item that is not a string, fails the whole list; an empty
// sequence yields an empty list.
Result<std::vector<std::string>> read_string_list(const json::Value& value) {
  if (value.kind != json::Kind::Array) return json::invalid_type(value, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : value.items) {
    auto text = json::read_string(item);
    if (!text) return text.failure();
    out.push_back(std::move(*text));
  }
  return out;
}

struct Capability {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

Result<Capability> read_capability(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return with_context(parsed.failure(), "capability");
  Capability cap;
  // Makes a field reader that stores the list into the given member of `cap`; the readers hold
  // references, so they are used only within this call.
  auto list = [](std::vector<std::string>& into) {
    return [&into](const json::Value& v) -> Status {
      auto items = read_string_list(v);
      if (!items) return items.failure();
      into = std::move(*items);
      return {};
    };
  };
  // The identifier is checked to be a string and then dropped, and any description is taken
  // without a look; only local, windows, webviews and permissions reach the result.
  const json::Field fields[] = {
      {"identifier", true,
       [](const json::Value& v) -> Status {
         auto s = json::read_string(v);
         return s ? Status{} : s.failure();
       }},
      {"description", false, [](const json::Value&) -> Status { return {}; }},
      {"local", true,
       [&](const json::Value& v) -> Status {
         auto b = json::read_bool(v);
         if (!b) return b.failure();
         cap.local = *b;
         return {};
       }},
      {"windows", true, list(cap.windows)},
      {"webviews", false, list(cap.webviews)},
      {"permissions", true, list(cap.permissions)},
  };
  if (auto st = json::read_record(*parsed, "Capability", fields); !st)
    return with_context(st.failure(), "capability");
  return cap;
}

// Resolves permission identifiers against the catalogue: "KEY:NAME" names the set or the permission
// NAME of the catalogue entry KEY; a set's members without a colon are names inside the same entry.
class Resolver {
 public:
  explicit Resolver(const json::Value& catalogue) : catalogue_(catalogue) {}

  // Appends the command keys that `id` grants, one per grant, in catalogue order.
  Status resolve(const std::string& id, std::vector<std::string>& commands, int depth = 0) {
    // Counts set nesting: a set that names itself, directly or through others, fails here once the
    // chain passes depth 8.
    if (depth > 8) return fail(fmt::format("permission `{}` nests too deeply", id));
    // The last colon splits the id, so "core:window:allow-close" gives entry "core:window" and
    // name "allow-close"; an id without a colon names nothing.
    const auto colon = id.rfind(':');
    if (colon == std::string::npos) return fail(fmt::format("unknown permission `{}`", id));
    const std::string key = id.substr(0, colon);
    const std::string name = id.substr(colon + 1);
    const json::Value* entry = member(catalogue_, key);
    if (!entry) return fail(fmt::format("unknown permission `{}`", id));
    // Sets are looked up before single permissions, so a name present in both resolves as the set.
    if (const json::Value* sets = member(*entry, "sets")) {
      if (const json::Value* set = member(*sets, name)) {
        auto members = read_string_list(*set);
        if (!members) return with_context(members.failure(), "permission set `{}`", id);
        for (const auto& m : *members) {
          // A member written without a colon stays in this entry: member "allow-close" of a set in
          // "core:window" becomes "core:window:allow-close".
          const std::string full = m.find(':') == std::string::npos ? key + ":" + m : m;
          if (auto st = resolve(full, commands, depth + 1); !st) return st;
        }
        return {};
      }
    }
    if (const json::Value* permissions = member(*entry, "permissions")) {
      if (const json::Value* permission = member(*permissions, name)) {
        auto granted = read_string_list(*permission);
        if (!granted) return with_context(granted.failure(), "permission `{}`", id);
        // The "core:" prefix is dropped from the key, so entry "core:window" granting "close"
        // gives "plugin:window|close".
        const std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
        for (const auto& command : *granted) commands.push_back("plugin:" + plugin + "|" + command);
        return {};
      }
    }
    return fail(fmt::format("unknown permission `{}`", id));
  }

 private:
  const json::Value& catalogue_;
};

Result<std::vector<Glob>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const auto& p : patterns) {
    auto glob = compile_glob(p);
    if (!glob) return glob.failure();
    out.push_back(std::move(*glob));
  }
  return out;
}

// A local origin admits only local calls; any other origin needs a non-local call whose address
// matches its pattern.
bool origin_matches(const PageOrigin& origin, const command::CallSource& source) {
  if (origin.local) return source.local;
  return !source.local && origin.url.matches(source.url);
}

// Beyond the origin, one matching webview label or one matching window label is enough; an entry
// with no patterns at all admits nothing.
bool entry_matches(const AccessEntry& entry, const command::CallSource& source) {
  if (!origin_matches(entry.page_origin, source)) return false;
  for (const auto& p : entry.webview_patterns) {
    if (p.matches(source.webview_label)) return true;
  }
  for (const auto& p : entry.window_patterns) {
    if (p.matches(source.window_label)) return true;
  }
  return false;
}

}  // namespace

// Only checks that every "[" opens a closed class, jumping over each class body so that a "["
// inside a set is not taken for a new class; the text is kept as written.
Result<Glob> compile_glob(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    const std::size_t end = class_end(pattern, i);
    if (end == std::string_view::npos)
      return fail(fmt::format("invalid pattern `{}`: unclosed character class", pattern));
    i = end;
  }
  return Glob{std::string(pattern)};
}

bool Glob::matches(std::string_view subject) const {
  const std::string_view p = text;
  std::size_t pi = 0, si = 0;
  // Where to resume after the last star: the pattern just past it and the subject it has covered.
  std::size_t star = std::string_view::npos, star_subject = 0;
  // Matches left to right and remembers the latest star; on a mismatch that star swallows one more
  // subject character and matching resumes just after it. With "a*c" and "abcc": 'b' fails against
  // 'c', so the star takes "b"; the first 'c' matches, but the pattern then ends early, so the
  // star takes "bc" and the last 'c' matches.
  while (si < subject.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = ++pi;
      star_subject = si;
      continue;
    }
    if (pi < p.size()) {
      const auto c = static_cast<unsigned char>(subject[si]);
      // A "[" that opens no closed class is compared as a plain character; "?" takes any one byte.
      const std::size_t end = p[pi] == '[' ? class_end(p, pi) : std::string_view::npos;
      if (end != std::string_view::npos) {
        if (class_matches(p.substr(pi + 1, end - pi - 1), c)) {
          pi = end + 1;
          ++si;
          continue;
        }
      } else if (p[pi] == '?' || static_cast<unsigned char>(p[pi]) == c) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star;
    si = ++star_subject;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Result<AccessTable> build_access_table(std::string_view capability_json, std::string_view catalogue_json) {
  auto cap = read_capability(capability_json);
  if (!cap) return cap.failure();
  auto catalogue = json::parse(catalogue_json);
  if (!catalogue) return with_context(catalogue.failure(), "permission catalogue");

  // Commands are gathered in capability order; a command granted twice gets two identical entries
  // under its key.
  std::vector<std::string> commands;
  Resolver resolver(*catalogue);
  for (const auto& id : cap->permissions) {
    if (auto st = resolver.resolve(id, commands); !st) return st.failure();
  }

  auto windows = compile_all(cap->windows);
  if (!windows) return windows.failure();
  auto webviews = compile_all(cap->webviews);
  if (!webviews) return webviews.failure();

  // Each entry carries the capability's origin kind and all its window and webview patterns;
  // nothing is put in denied or the scopes here, and checks_app_commands stays false.
  AccessTable table;
  for (const auto& key : commands) {
    AccessEntry entry;
    entry.page_origin.local = cap->local;
    entry.window_patterns = *windows;
    entry.webview_patterns = *webviews;
    table.allowed[key].push_back(std::move(entry));
  }
  return table;
}

Result<AccessTable> build_access_table() {
  return build_access_table(
      std::string_view(reinterpret_cast<const char*>(vq_capability_main), vq_capability_main_size),
      std::string_view(reinterpret_cast<const char*>(vq_permission_catalogue), vq_permission_catalogue_size));
}

Status check_access(const AccessTable& table, const command::CallSource& source, std::string_view name) {
  const bool builtin = name.starts_with("plugin:");
  // The program's own commands from a local page pass without a lookup unless checks_app_commands
  // is set; those from a non-local page are checked like built-in ones.
  if (!builtin && source.local && !table.checks_app_commands) return {};
  const std::string key(name);
  const auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", name)); };
  // Deny comes before allow, and a deny entry needs only its origin to match, not any label.
  if (auto it = table.denied.find(key); it != table.denied.end()) {
    for (const auto& entry : it->second) {
      if (origin_matches(entry.page_origin, source)) return refused();
    }
  }
  // Names are looked up exactly, byte by byte; a name that is absent from the table is refused.
  if (auto it = table.allowed.find(key); it != table.allowed.end()) {
    for (const auto& entry : it->second) {
      if (entry_matches(entry, source)) return {};
    }
  }
  return refused();
}

}  // namespace vq::context
