#pragma once
// The release manifest: records, reader, validation, the version rule and the update-check answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

namespace vq::manifest {

struct PlatformPayload {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct ClientPayload {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string executable;
};

struct RuntimePayload {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string install_dir;
};

struct Component {
  std::string version;
  std::unordered_map<std::string, PlatformPayload> platforms;
};

struct ClientComponent {
  std::string version;
  std::unordered_map<std::string, ClientPayload> platforms;
};

struct RuntimeComponent {
  std::string version;
  std::unordered_map<std::string, RuntimePayload> platforms;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string generated_at;
  Component launcher;
  ClientComponent client;
  std::optional<RuntimeComponent> runtime;
};

// The answer of check_for_updates.
struct UpdateCheck {
  bool launcher_update_available = false;
  bool client_update_available = false;
  std::optional<std::string> target_launcher_version;
  std::optional<std::string> target_client_version;
};

// Reads the raw manifest body in one pass; the failure is the reader's message with its position, for
// the first violation in the text (a syntax fault or a member of the wrong kind, whichever comes first).
Result<Manifest> read_manifest(std::string_view body);

Status validate_manifest(const Manifest& manifest);
Status check_sha256(std::string_view text);
Status check_install_dir(std::string_view text);
// The payload's file names carry the version, so a version must not split one: no "/", "\\" or NUL.
// "." and ".." are fine, since the version only ever stands inside a longer plain name.
// "manifest version {:?} cannot name a file" otherwise.
Status check_version_names_file(std::string_view version);
std::string payload_error_text(std::string_view component, std::string_view platform, std::string_view inner);
std::string runtime_error_text(std::string_view platform, std::string_view inner);
// The quoted form used in "unexpected product {:?}": double quotes, with \" \\ \t \r \n \0 escaped
// and other control characters as \u{…}.
std::string debug_quote(std::string_view text);

// Whether `candidate` counts as an update over `current` (absent: nothing installed).
bool is_newer_version(std::string_view candidate, const std::optional<std::string>& current);

}  // namespace vq::manifest
