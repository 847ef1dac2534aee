// The minisign verifier against signatures made by Debian's minisign tool.

#include "manifest/signature.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/crypto.hpp"
#include "support/release.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

// The signed text. One case changes a single byte of it ("quell" to "quelL").
const std::string MESSAGE = "{\n  \"schema_version\": 1,\n  \"product\": \"vantor-quell\"\n}";
const std::string NOT_TRUSTED = "update source not trusted";
// The refusal for signature text that is not well-formed minisign data.
const std::string BAD_ENCODING =
    "update source not trusted: bad signature (Invalid encoding in minisign data)";

// Replaces line `index` (from 0) of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `end` is assigned in the condition, and each pass resumes one byte after the newline found.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Skips `index` newlines. For a last line without a newline, find returns npos and substr takes
// the rest.
std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Resumes after the inserted text, so replacing "\n" with "\r\n" never matches its own output.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(MinisignVerify, SignaturesOfTheRealTool) {
  test::TempDir dir;
  const std::string good = test::minisign_sign(MESSAGE);
  const std::string legacy = test::minisign_sign(MESSAGE, test::dev_key(), true);
  const std::string other = test::minisign_sign(MESSAGE, test::make_minisign_key(dir / "other"));
  const std::string sig_line = line_of(good, 1);
  // The decoded signature line holds 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a
  // 64-byte Ed25519 signature. The cases below slice it at offsets 2 and 10.
  const auto decoded = *crypto::base64_decode(sig_line);

  struct Case {
    std::string name;
    std::string signature;
    std::string message;
    std::string expected;  // "" for success
  };
  // Error texts are compared in full, so each case must fail at the check named, not at an earlier
  // one.
  const Case cases[] = {
      {"valid", good, MESSAGE, ""},
      {"crlf line ends", replace_all(good, "\n", "\r\n"), MESSAGE, ""},
      {"extra lines", good + "more\n\nlines\n", MESSAGE, ""},
      {"older form over the raw bytes", legacy, MESSAGE, NOT_TRUSTED},
      {"another key", other, MESSAGE, NOT_TRUSTED},
      // Valid signatures in every other respect: only the algorithm or the key id test refuses them.
      {"prehashed signature labelled Ed", with_line(good, 1, crypto::base64_encode("Ed" + decoded.substr(2))),
       MESSAGE, NOT_TRUSTED},
      {"key id changed",
       with_line(good, 1, crypto::base64_encode(decoded.substr(0, 2) + "12345678" + decoded.substr(10))),
       MESSAGE, NOT_TRUSTED},
      {"one message byte changed", good, replace_all(MESSAGE, "quell", "quelL"), NOT_TRUSTED},
      {"trusted comment edited", with_line(good, 2, line_of(good, 2) + "x"), MESSAGE, NOT_TRUSTED},
      {"empty", "", MESSAGE, BAD_ENCODING},
      {"missing last line", good.substr(0, good.rfind('\n', good.size() - 2) + 1), MESSAGE, BAD_ENCODING},
      {"no space after the prefix", with_line(good, 2, "trusted comment:" + line_of(good, 2).substr(17)),
       MESSAGE, BAD_ENCODING},
      {"malformed base64", with_line(good, 1, "!" + sig_line.substr(1)), MESSAGE, BAD_ENCODING},
      {"signature line of 73 bytes", with_line(good, 1, crypto::base64_encode(decoded.substr(0, 73))),
       MESSAGE, BAD_ENCODING},
      {"global signature of 63 bytes",
       with_line(good, 3, crypto::base64_encode(crypto::base64_decode(line_of(good, 3))->substr(0, 63))),
       MESSAGE, BAD_ENCODING},
      {"unknown algorithm", with_line(good, 1, crypto::base64_encode("EX" + decoded.substr(2))), MESSAGE,
       "update source not trusted: bad signature (This signature algorithm is not supported by this "
       "implementation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is checked against the default development key, so the `other` key's signature
    // can only fail the key id check.
    const Status s = manifest::verify_minisign(test::dev_key().public_key, c.signature, c.message);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.expected);
  }
}

TEST(MinisignVerify, BadPublicKeys) {
  const std::string good = test::minisign_sign(MESSAGE);
  // A decoded public key holds 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte
  // key. The 41-byte case is one byte short.
  const auto key = *crypto::base64_decode(test::dev_key().public_key);
  const std::string bad = "update source not trusted: bad public key (Invalid encoding in minisign data)";
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {test::dev_key().public_key + "=", bad},
      {crypto::base64_encode(key.substr(0, 41)), bad},
      {crypto::base64_encode("Xd" + key.substr(2)),
       "update source not trusted: bad public key (This signature "
       "algorithm is not supported by this implementation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Calls error() directly, since every case here must fail.
    EXPECT_EQ(manifest::verify_minisign(c.key, good, MESSAGE).error(), c.expected);
  }
}

}  // namespace
}  // namespace vq
