// The game key protected at rest: the per-user key file and AES-256-GCM over OpenSSL.

#include "platform/protect/protect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "platform/crypto/crypto.hpp"

namespace vq::protect {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr const char* FOLDER_NAME = "vantor-quell";
constexpr const char* KEY_FILE_NAME = "protect.key";
// Bound into every tag, so that a value of another format version never decrypts as this one.
constexpr std::string_view ASSOCIATED_DATA = "vq-protected v1";

// The key in memory; wiped when it goes away.
struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::filesystem::path> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

// Creates `dir` and its missing parents, each new one private to the user.
Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return with_context(last_os_failure(), "create key folder {}", partial.string());
    }
  }
  return {};
}

ssize_t read_full(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reads the key file. Absent (not an error text) when there is no file at all, so that the caller
// may create one; every other problem is a failure. A file that others could read, or that another
// user owns, is refused: a key that is not private protects nothing. So is a folder that others may
// write.
Result<std::optional<std::unique_ptr<Key>>> read_key(const std::filesystem::path& path) {
  // Whoever may write the folder may put a key of their own in place of the user's, so the folder
  // must be the user's and closed to other writers. A missing folder holds no key yet.
  struct stat folder {};
  const std::filesystem::path dir = path.parent_path();
  if (::stat(dir.c_str(), &folder) != 0) {
    if (errno == ENOENT) return std::optional<std::unique_ptr<Key>>();
    return with_context(last_os_failure(), "read protection key {}", path.string());
  }
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 022) != 0) {
    return fail(
        fmt::format("protection key folder {} is not a folder that only this user may write", dir.string()));
  }
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::unique_ptr<Key>>();
    return with_context(last_os_failure(), "read protection key {}", path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return with_context(last_os_failure(), "read protection key {}", path.string());
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(KEY_BYTES)) {
    return fail(fmt::format("protection key {} is not a private {}-byte file of this user", path.string(),
                            KEY_BYTES));
  }
  auto key = std::make_unique<Key>();
  const ssize_t n = read_full(fd.get(), key->bytes.data(), KEY_BYTES);
  if (n < 0) return with_context(last_os_failure(), "read protection key {}", path.string());
  if (n != static_cast<ssize_t>(KEY_BYTES)) {
    return fail(fmt::format("protection key {} is not a private {}-byte file of this user", path.string(),
                            KEY_BYTES));
  }
  return std::optional<std::unique_ptr<Key>>(std::move(key));
}

// Writes a new key to a private temporary file and links it into place. The link fails when another
// writer got there first; its key then wins, so that nothing it already protected becomes unreadable.
// Readers never see a partly written key file.
Status create_key(const std::filesystem::path& path) {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return fail("random source failed");
  }
  std::string temp = (path.parent_path() / (std::string(KEY_FILE_NAME) + ".new-XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  // The cause is taken before the temporary file is removed, whose removal may change errno.
  const auto failure = [&](Failure cause, std::string_view what) {
    ::unlink(temp.c_str());
    return with_context(std::move(cause), "{} {}", what, path.string());
  };
  if (!fd.valid()) {
    return with_context(last_os_failure(), "create protection key {}", path.string());
  }
  if (::fchmod(fd.get(), 0600) != 0) return failure(last_os_failure(), "write protection key");
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  if (auto written = write_all(fd.get(), bytes); !written) {
    return failure(written.failure(), "write protection key");
  }
  if (::fsync(fd.get()) != 0) return failure(last_os_failure(), "write protection key");
  // The close is the last chance for a write to report that it failed.
  if (auto closed = fd.close(); !closed) return failure(closed.failure(), "write protection key");
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return failure(last_os_failure(), "create protection key");
  }
  ::unlink(temp.c_str());
  sync_folder(path.parent_path());
  return {};
}

Result<std::unique_ptr<Key>> load_or_create_key() {
  auto path = key_file_path();
  if (!path) return path.failure();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = read_key(*path);
    if (!key) return key.failure();
    if (*key) return std::move(**key);
    if (auto made = make_private_dirs(path->parent_path()); !made) return made.failure();
    if (auto made = create_key(*path); !made) return made.failure();
  }
  return fail(fmt::format("create protection key {}: the key file vanished", path->string()));
}

}  // namespace

Result<std::filesystem::path> key_file_path() {
  auto home = config_home();
  if (!home) return fail("could not resolve the configuration folder");
  return *home / FOLDER_NAME / KEY_FILE_NAME;
}

bool is_protected(std::string_view text) {
  return text.starts_with(PROTECTED_PREFIX);
}

Result<std::string> protect(std::string_view plain) {
  auto key = load_or_create_key();
  if (!key) return key.failure();

  std::string sealed(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, NONCE_BYTES) != 1) return fail("random source failed");

  CipherCtx c;
  int len = 0;
  const bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, (*key)->bytes.data(), out) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ASSOCIATED_DATA.data()),
                        static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out + NONCE_BYTES, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out + NONCE_BYTES + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out + NONCE_BYTES + plain.size()) == 1;
  if (!ok) return fail("encryption failed");
  return std::string(PROTECTED_PREFIX) + crypto::base64_encode(sealed);
}

std::optional<std::string> unprotect(std::string_view text) {
  if (!is_protected(text)) return std::nullopt;
  auto sealed = crypto::base64_decode(text.substr(PROTECTED_PREFIX.size()));
  if (!sealed || sealed->size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
  auto path = key_file_path();
  if (!path) return std::nullopt;
  auto key = read_key(*path);
  if (!key || !*key) return std::nullopt;

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  const std::size_t size = sealed->size() - NONCE_BYTES - TAG_BYTES;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, TAG_BYTES> tag{};
  std::copy(in + NONCE_BYTES + size, in + NONCE_BYTES + size + TAG_BYTES, tag.begin());

  CipherCtx c;
  int len = 0;
  const bool ok =
      c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, (**key)->bytes.data(), in) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ASSOCIATED_DATA.data()),
                        static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, out, &len, in + NONCE_BYTES, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace vq::protect
