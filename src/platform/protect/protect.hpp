#pragma once
// Per-user data protection for secrets the program keeps at rest (the player's game key).
//
// The protection key is 32 random bytes in a file that only the current user can read:
// `$XDG_CONFIG_HOME/vantor-quell/protect.key` when that variable is set and absolute, else
// `$HOME/.config/vantor-quell/protect.key` (folder mode 0700, file mode 0600). It is created on the
// first protection, race-free: the first writer's complete file wins and every other writer uses it.
// A key file that others may read, or a key folder that others may write, is refused.
//
// A protected value is AES-256-GCM with a fresh random nonce per value, written as text: the prefix
// below, then Base64 of nonce, cipher text and tag. The prefix holds a space, which a game key can
// never hold, so a protected value is never mistaken for a plain key and the other way round.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::protect {

inline constexpr std::string_view PROTECTED_PREFIX = "vq-protected v1 ";

// Whether `text` is in the protected form (it starts with the prefix); says nothing about whether
// it decrypts.
bool is_protected(std::string_view text);

// The protected form of `plain`, creating the user's protection key when there is none yet.
// The failure text names what failed, never the secret.
Result<std::string> protect(std::string_view plain);

// The plain value of a protected text, or nothing when the text is not in the protected form, was
// protected under another key, was changed, or the user's key is missing or unusable. It never
// creates a key.
std::optional<std::string> unprotect(std::string_view text);

// Where the protection key lives for the current environment.
Result<std::filesystem::path> key_file_path();

}  // namespace vq::protect
