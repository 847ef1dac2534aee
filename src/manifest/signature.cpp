// Proving a minisign signature over a message with a Base64 public key.

#include "manifest/signature.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/crypto/crypto.hpp"

namespace vq::manifest {
namespace {

constexpr std::string_view NOT_TRUSTED = "update source not trusted";
constexpr std::string_view BAD_ENCODING = "Invalid encoding in minisign data";
constexpr std::string_view BAD_ALGORITHM = "This signature algorithm is not supported by this implementation";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Whether the two algorithm bytes name Ed25519, over the raw message ("Ed") or its prehash ("ED").
bool known_algorithm(std::string_view bytes) {
  return bytes[0] == 'E' && (bytes[1] == 'd' || bytes[1] == 'D');
}

// The first `count` lines of a text whose lines end with a line feed; a carriage return just before
// the line feed is not part of the line. A last line without its line feed still counts.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (lines.size() < count && !text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct Signature {
  std::string algorithm;  // 2 bytes
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string_view trusted_comment;
  std::string global_signature;  // 64 bytes
};

Result<Signature> decode_signature(std::string_view text) {
  const auto bad = [] { return fail(fmt::format("{}: bad signature ({})", NOT_TRUSTED, BAD_ENCODING)); };
  const auto lines = first_lines(text, 4);
  if (lines.size() < 4) return bad();
  auto sig = crypto::base64_decode(lines[1]);
  auto global = crypto::base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad();
  if (lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) return bad();
  if (!known_algorithm(*sig)) return fail(fmt::format("{}: bad signature ({})", NOT_TRUSTED, BAD_ALGORITHM));
  Signature out;
  out.algorithm = sig->substr(0, 2);
  out.key_id = sig->substr(2, 8);
  out.signature = sig->substr(10, 64);
  out.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
  out.global_signature = std::move(*global);
  return out;
}

}  // namespace

Status verify_minisign(std::string_view public_key_b64, std::string_view signature_text,
                       std::string_view message) {
  auto key = crypto::base64_decode(public_key_b64);
  if (!key || key->size() != 42)
    return fail(fmt::format("{}: bad public key ({})", NOT_TRUSTED, BAD_ENCODING));
  if (!known_algorithm(*key)) return fail(fmt::format("{}: bad public key ({})", NOT_TRUSTED, BAD_ALGORITHM));
  const std::string_view key_id = std::string_view(*key).substr(2, 8);
  const std::string_view ed_key = std::string_view(*key).substr(10, 32);

  auto sig = decode_signature(signature_text);
  if (!sig) return sig.failure();

  // Only the prehashed form is trusted: the older form signs the raw bytes.
  if (sig->algorithm != "ED") return fail(std::string(NOT_TRUSTED));
  if (sig->key_id != key_id) return fail(std::string(NOT_TRUSTED));
  const auto digest = crypto::blake2b512(message);
  const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!crypto::ed25519_verify(ed_key, digest_bytes, sig->signature)) return fail(std::string(NOT_TRUSTED));
  const std::string global_message = sig->signature + std::string(sig->trusted_comment);
  if (!crypto::ed25519_verify(ed_key, global_message, sig->global_signature))
    return fail(std::string(NOT_TRUSTED));
  return {};
}

}  // namespace vq::manifest
