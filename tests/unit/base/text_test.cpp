// The ground's texts: Unicode trimming and lossy UTF-8, the system's error text with its number kept through
// context, and the crypto layer's strict Base64 and SHA-256.

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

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

// The context goes before the text, and the number stays with the failure as it is passed on, so that
// a caller further up can still tell a full disk apart without reading the text.
TEST(OsError, AFailureKeepsTheSystemsNumberThroughContextAndPassingOn) {
  const Status full = with_context(Status(os_failure(ENOSPC)), "write {}", "a.bin");
  EXPECT_EQ(full.error(), "write a.bin: No space left on device (os error 28)");
  EXPECT_EQ(full.error_number(), ENOSPC);
  const Result<int> passed_on = full.failure();
  EXPECT_EQ(passed_on.error_number(), ENOSPC);

  const Status denied = os_status(std::make_error_code(std::errc::permission_denied), "open {}", "x");
  EXPECT_EQ(denied.error(), "open x: Permission denied (os error 13)");
  EXPECT_EQ(denied.error_number(), EACCES);
  // A code of another category is no system failure: its own message, and no number.
  const Status other = os_status(std::make_error_code(std::future_errc::broken_promise), "wait");
  EXPECT_EQ(other.error(), "wait: " + std::make_error_code(std::future_errc::broken_promise).message());
  EXPECT_EQ(other.error_number(), 0);
  EXPECT_EQ(Status(fail("plain")).error_number(), 0);

  EXPECT_TRUE(os_status({}, "never {}", "formatted").ok());
  const Result<int> kept = with_context(Result<int>(4), "unused");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 4);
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
