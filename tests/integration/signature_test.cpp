// The minisign verifier against signatures made by Debian's minisign tool.

#include "manifest/signature.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/crypto.hpp"
#include "support/release.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

const std::string kMessage = "{\n  \"schema_version\": 1,\n  \"product\": \"vantor-quell\"\n}";
const std::string kNotTrusted = "update source not trusted";
const std::string kBadEncoding =
    "update source not trusted: bad signature (Invalid encoding in minisign data)";

// Replaces line `index` (from 0) of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(MinisignVerify, SignaturesOfTheRealTool) {
  test::TempDir dir;
  const std::string good = test::minisign_sign(kMessage);
  const std::string legacy = test::minisign_sign(kMessage, test::dev_key(), true);
  const std::string other = test::minisign_sign(kMessage, test::make_minisign_key(dir / "other"));
  const std::string sig_line = line_of(good, 1);
  const auto decoded = *crypto::base64_decode(sig_line);

  struct Case {
    std::string name;
    std::string signature;
    std::string message;
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {"valid", good, kMessage, ""},
      {"crlf line ends", replace_all(good, "\n", "\r\n"), kMessage, ""},
      {"extra lines", good + "more\n\nlines\n", kMessage, ""},
      {"older form over the raw bytes", legacy, kMessage, kNotTrusted},
      {"another key", other, kMessage, kNotTrusted},
      // Valid signatures in every other respect: only the algorithm or the key id test refuses them.
      {"prehashed signature labelled Ed", with_line(good, 1, crypto::base64_encode("Ed" + decoded.substr(2))),
       kMessage, kNotTrusted},
      {"key id changed",
       with_line(good, 1, crypto::base64_encode(decoded.substr(0, 2) + "12345678" + decoded.substr(10))),
       kMessage, kNotTrusted},
      {"one message byte changed", good, replace_all(kMessage, "quell", "quelL"), kNotTrusted},
      {"trusted comment edited", with_line(good, 2, line_of(good, 2) + "x"), kMessage, kNotTrusted},
      {"empty", "", kMessage, kBadEncoding},
      {"missing last line", good.substr(0, good.rfind('\n', good.size() - 2) + 1), kMessage, kBadEncoding},
      {"no space after the prefix", with_line(good, 2, "trusted comment:" + line_of(good, 2).substr(17)),
       kMessage, kBadEncoding},
      {"malformed base64", with_line(good, 1, "!" + sig_line.substr(1)), kMessage, kBadEncoding},
      {"signature line of 73 bytes", with_line(good, 1, crypto::base64_encode(decoded.substr(0, 73))),
       kMessage, kBadEncoding},
      {"global signature of 63 bytes",
       with_line(good, 3, crypto::base64_encode(crypto::base64_decode(line_of(good, 3))->substr(0, 63))),
       kMessage, kBadEncoding},
      {"unknown algorithm", with_line(good, 1, crypto::base64_encode("EX" + decoded.substr(2))), kMessage,
       "update source not trusted: bad signature (This signature algorithm is not supported by this "
       "implementation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = manifest::verify_minisign(test::dev_key().public_key, c.signature, c.message);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.expected);
  }
}

TEST(MinisignVerify, BadPublicKeys) {
  const std::string good = test::minisign_sign(kMessage);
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
    EXPECT_EQ(manifest::verify_minisign(c.key, good, kMessage).error(), c.expected);
  }
}

}  // namespace
}  // namespace vq
