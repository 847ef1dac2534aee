// Reading and checking the release manifest, the version rule and the update check's answer.

#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/version.hpp"
#include "platform/json/json.hpp"

namespace vq::manifest {
namespace {

using json::into;
using json::Reader;
using json::TextField;

// ---- Reading ------------------------------------------------------------------------------------
// One pass over the text (json::read_text): the first violation in the text is the failure.

// The three common members of every payload record, followed by the record's own fourth member.
template <class Payload>
Status read_payload(Reader& in, Payload& payload, std::string_view record, std::string_view fourth_name,
                    std::string& fourth) {
  // All four members are required. Only the fourth member's name and target come from the caller,
  // so ClientPayload and RuntimePayload share this one reading.
  const std::array<TextField, 4> fields{{
      {"url", true, into(payload.url)},
      {"sha256", true, into(payload.sha256)},
      {"size", true, into(payload.size)},
      {fourth_name, true, into(fourth)},
  }};
  return json::read_record(in, record, fields);
}

// A payload with only the three common members and no fourth.
Status read(Reader& in, PlatformPayload& payload) {
  const std::array<TextField, 3> fields{{
      {"url", true, into(payload.url)},
      {"sha256", true, into(payload.sha256)},
      {"size", true, into(payload.size)},
  }};
  return json::read_record(in, "PlatformPayload", fields);
}

Status read(Reader& in, ClientPayload& payload) {
  return read_payload(in, payload, "ClientPayload", "executable", payload.executable);
}

Status read(Reader& in, RuntimePayload& payload) {
  return read_payload(in, payload, "RuntimePayload", "install_dir", payload.install_dir);
}

// A component: its version and its platform map, whose later duplicate keys replace earlier ones.
template <class ComponentRecord>
Status read_component(Reader& in, ComponentRecord& component, std::string_view record) {
  auto read_platforms = [&component](Reader& map) -> Status {
    // Cleared first so the map holds only what this text's map holds.
    component.platforms.clear();
    return json::read_map(map, [&component](const std::string& key, Reader& entry) -> Status {
      // The entry type comes from the component's own map, so each component calls its own
      // overload of read.
      typename decltype(component.platforms)::mapped_type payload;
      if (Status s = read(entry, payload); !s) return s;
      // A key that appears again replaces the earlier entry, so the last one in the text wins.
      component.platforms.insert_or_assign(key, std::move(payload));
      return {};
    });
  };
  const std::array<TextField, 2> fields{{
      {"version", true, into(component.version)},
      {"platforms", true, read_platforms},
  }};
  return json::read_record(in, record, fields);
}

}  // namespace

Result<Manifest> read_manifest(std::string_view body) {
  Manifest manifest;
  auto read_runtime = [&manifest](Reader& in) -> Status {
    // An explicit null is accepted and leaves the manifest with no runtime, as a missing member
    // does.
    if (json::read_null(in)) {
      manifest.runtime.reset();
      return {};
    }
    RuntimeComponent runtime;
    if (Status s = read_component(in, runtime, "RuntimeComponent"); !s) return s;
    manifest.runtime = std::move(runtime);
    return {};
  };
  // Every member is required except runtime.
  const std::array<TextField, 6> fields{{
      {"schema_version", true, into(manifest.schema_version)},
      {"product", true, into(manifest.product)},
      {"generated_at", true, into(manifest.generated_at)},
      {"launcher", true,
       [&manifest](Reader& in) { return read_component(in, manifest.launcher, "Component"); }},
      {"client", true,
       [&manifest](Reader& in) { return read_component(in, manifest.client, "ClientComponent"); }},
      {"runtime", false, read_runtime},
  }};
  const Status read = json::read_record_text(body, "Manifest", fields);
  if (!read) return read.failure();
  return manifest;
}

// ---- Validation ---------------------------------------------------------------------------------

std::string debug_quote(std::string_view text) {
  return json::debug_quote(text);
}

std::string payload_error_text(std::string_view component, std::string_view platform,
                               std::string_view inner) {
  return fmt::format("{}.{}: {}", component, platform, inner);
}

std::string runtime_error_text(std::string_view platform, std::string_view inner) {
  return fmt::format("runtime.{}: {}", platform, inner);
}

Status check_sha256(std::string_view text) {
  // Length is checked first, then the characters. A non-hex character fails at once, but uppercase
  // is reported only after the whole text has been scanned. Example: 64 characters with an 'A' and
  // a later 'g' fail as "must be hexadecimal".
  if (text.size() != 64) return fail(fmt::format("sha256 must be 64 hex chars, got {}", text.size()));
  bool upper = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower_hex = c >= 'a' && c <= 'f';
    const bool upper_hex = c >= 'A' && c <= 'F';
    if (!digit && !lower_hex && !upper_hex) return fail("sha256 must be hexadecimal");
    upper = upper || upper_hex;
  }
  if (upper) return fail("sha256 must be lowercase hex");
  return {};
}

Status check_install_dir(std::string_view text) {
  if (text.empty()) return fail("install_dir required");
  // Refuses either kind of separator and the two dot names, so the runtime's folder can only be a
  // single name.
  if (text.find_first_of("/\\") != std::string_view::npos || text == "." || text == "..") {
    return fail(fmt::format("install_dir must be a plain directory name, got {}", debug_quote(text)));
  }
  return {};
}

Status check_version_names_file(std::string_view version) {
  // The version is quoted in the failure text.
  if (splits_file_name(version)) {
    return fail(fmt::format("manifest version {} cannot name a file", debug_quote(version)));
  }
  return {};
}

namespace {

// What the common checks look at in one launcher or client entry.
struct PayloadCheckItem {
  std::string_view platform;
  std::string_view sha256;
  std::uint64_t size;
  std::string_view url;
};

// The common checks of one entry, in their order; the failure is the inner text alone.
Status check_payload(std::string_view sha256, std::uint64_t size, std::string_view url) {
  // Checked in this order; the first failure is the one reported.
  if (Status s = check_sha256(sha256); !s) return s;
  if (size == 0) return fail("size must be > 0");
  if (url.empty()) return fail("url required");
  return {};
}

template <class Map>
void collect(const Map& platforms, std::vector<PayloadCheckItem>& items) {
  for (const auto& [key, payload] : platforms)
    items.push_back({key, payload.sha256, payload.size, payload.url});
}

}  // namespace

// Checks run in a fixed order and stop at the first failure: schema, product, versions,
// generated_at, then all launcher entries before any client entry, each in the map's order.
Status validate_manifest(const Manifest& manifest) {
  if (manifest.schema_version != 1) {
    return fail(fmt::format("unsupported manifest schema_version {} (want 1)", manifest.schema_version));
  }
  if (manifest.product != "vantor-quell") {
    return fail(fmt::format("unexpected product {}", debug_quote(manifest.product)));
  }
  if (manifest.launcher.version.empty() || manifest.client.version.empty()) {
    return fail("manifest missing required version fields");
  }
  if (manifest.generated_at.empty()) return fail("manifest missing generated_at");

  std::vector<PayloadCheckItem> launcher_items, client_items;
  collect(manifest.launcher.platforms, launcher_items);
  collect(manifest.client.platforms, client_items);
  for (const auto& [component, items] :
       {std::pair{"launcher", &launcher_items}, std::pair{"client", &client_items}}) {
    for (const PayloadCheckItem& item : *items) {
      if (Status s = check_payload(item.sha256, item.size, item.url); !s) {
        // The inner text gets the component and platform key in front of it. Example: a client
        // entry with size 0 under key k reports "client.k: size must be > 0".
        return fail(payload_error_text(component, item.platform, s.error()));
      }
    }
  }
  // The client's executable is checked only after every common check of both components has
  // passed.
  for (const auto& [key, payload] : manifest.client.platforms) {
    if (payload.executable.empty()) return fail(fmt::format("client.{}: executable required", key));
  }

  // A manifest with no runtime is valid at this point.
  if (!manifest.runtime) return {};
  const RuntimeComponent& runtime = *manifest.runtime;
  if (runtime.version.empty()) return fail("runtime: version required");
  for (const auto& [key, payload] : runtime.platforms) {
    Status s = check_payload(payload.sha256, payload.size, payload.url);
    // install_dir is checked only when the common checks pass, so at most one failure is reported
    // per entry.
    if (s) s = check_install_dir(payload.install_dir);
    if (!s) return fail(runtime_error_text(key, s.error()));
  }
  return {};
}

// ---- Version rule -------------------------------------------------------------------------------
// The grammar and the order are Semantic Versioning's (base/version); the update rule adds what a
// leading "v" and a text that is no version mean.

namespace {

std::string_view drop_v(std::string_view text) {
  // Drops only one leading lowercase 'v'. Example: "vv1.0.0" stays "v1.0.0", which is then not a
  // version.
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace

bool is_newer_version(std::string_view candidate, const std::optional<std::string>& current) {
  const auto candidate_version = parse_semver(drop_v(candidate));
  // A candidate that is not a version counts as newer unless it is the exact same text as the
  // current one, compared before any 'v' is dropped. Example: "nightly" with current "nightly" is
  // not newer, but with no current it is.
  if (!candidate_version) return !(current && *current == candidate);
  if (!current) return true;
  const auto current_version = parse_semver(drop_v(*current));
  // A current text that is not a version is always replaced by a candidate that is one.
  if (!current_version) return true;
  // Strictly greater only. Example: "v1.2.0" against "1.1.9" is newer, while equal versions are
  // not.
  return compare_semver(*candidate_version, *current_version) > 0;
}

}  // namespace vq::manifest
