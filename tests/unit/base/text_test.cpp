#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"

namespace vq {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\r\nx\r\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},    // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xFFx ", "\xFFx"},               // invalid bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(OsError, QuotesTheSystemMessageWithItsNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Crypto, Base64IsStrict) {
  EXPECT_EQ(crypto::base64_encode("ab"), "YWI=");
  EXPECT_EQ(*crypto::base64_decode("YWI="), "ab");
  for (const char* bad : {"YWI", "YW=I", "YWJ=", "YW I", "Y===", "YWI=YWI="}) {
    EXPECT_FALSE(crypto::base64_decode(bad).ok()) << bad;
  }
}

TEST(Crypto, Sha256OfEmptyInput) {
  EXPECT_EQ(crypto::to_hex(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vq
