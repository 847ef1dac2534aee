// The game key's protection: values that round-trip with a fresh nonce, values that do not decrypt, the key
// file and its folder, and concurrent first uses that agree on one key.

#include "platform/protect/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/support.hpp"

namespace vq {
namespace {

class Protect : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(Protect, RoundTripsWithAFreshNonceAndAPrivateKeyFile) {
  auto a = protect::protect("kvt_game_secret");
  auto b = protect::protect("kvt_game_secret");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(protect::is_protected(*a));
  EXPECT_EQ(a->find("kvt_game_secret"), std::string::npos);
  EXPECT_EQ(protect::unprotect(*a), "kvt_game_secret");
  EXPECT_EQ(protect::unprotect(*b), "kvt_game_secret");

  const auto key = tmp / "config" / "vantor-quell" / "protect.key";
  EXPECT_EQ(*protect::key_file_path(), key);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  // No temporary file of the creation is left next to the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.parent_path()), {}), 1);
}

TEST_F(Protect, ValuesThatDoNotDecryptAreNothing) {
  auto sealed = protect::protect("kvt_game_secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error();

  std::string flipped = *sealed;
  flipped[protect::PROTECTED_PREFIX.size() + 20] ^= 0x01;
  std::string truncated = sealed->substr(0, protect::PROTECTED_PREFIX.size() + 24);
  for (const std::string& bad :
       {std::string("kvt_game_secret"), flipped, truncated,
        std::string(protect::PROTECTED_PREFIX) + "not base64!", std::string(protect::PROTECTED_PREFIX)}) {
    EXPECT_EQ(protect::unprotect(bad), std::nullopt) << bad;
  }

  // Another user's key (another configuration folder) cannot open it, and looking does not create a key.
  test::ScopedEnv other{"XDG_CONFIG_HOME", (tmp / "other").string()};
  EXPECT_EQ(protect::unprotect(*sealed), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tmp / "other"));
}

TEST_F(Protect, KeyFileThatIsNotPrivateIsRefused) {
  auto sealed = protect::protect("kvt_game_secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const auto key = *protect::key_file_path();

  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(protect::unprotect(*sealed), std::nullopt);
  auto again = protect::protect("x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "protection key " + key.string() + " is not a private 32-byte file of this user");

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  if (::geteuid() == 0) {  // Only a privileged run can hand the file to somebody else.
    ASSERT_EQ(::chown(key.c_str(), 12345, 12345), 0);
    EXPECT_EQ(protect::unprotect(*sealed), std::nullopt);
  }
}

TEST_F(Protect, KeyFolderThatOthersMayWriteIsRefused) {
  auto sealed = protect::protect("kvt_game_secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const auto folder = protect::key_file_path()->parent_path();
  struct Case {
    mode_t mode;
    bool refused;
  } cases[] = {{0777, true}, {0770, true}, {0703, true}, {0755, false}, {0700, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto again = protect::protect("x");
    if (!c.refused) {
      EXPECT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(protect::unprotect(*sealed), "kvt_game_secret");
      continue;
    }
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(),
              "protection key folder " + folder.string() + " is not a folder that only this user may write");
    EXPECT_EQ(protect::unprotect(*sealed), std::nullopt);
  }
}

TEST_F(Protect, ConfigurationFolderFallsBackToHomeAndFailsWithout) {
  {
    test::ScopedEnv relative{"XDG_CONFIG_HOME", "relative/config"};
    test::ScopedEnv home{"HOME", (tmp / "home").string()};
    EXPECT_EQ(*protect::key_file_path(), tmp / "home" / ".config" / "vantor-quell" / "protect.key");
  }
  test::ScopedEnv unset_xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv unset_home{"HOME", std::nullopt};
  auto sealed = protect::protect("x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "could not resolve the configuration folder");
}

TEST_F(Protect, ConcurrentFirstUsesAgreeOnOneKey) {
  // Every writer that races to create the key must end up using the same one; otherwise a value
  // protected a moment earlier becomes unreadable.
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (auto& s : sealed) {
    threads.emplace_back([&s] {
      auto r = protect::protect("kvt_game_race");
      s = r.ok() ? *r : "failed: " + r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : sealed) EXPECT_EQ(protect::unprotect(s), "kvt_game_race") << s;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "config" / "vantor-quell"), {}), 1);
}

}  // namespace
}  // namespace vq
