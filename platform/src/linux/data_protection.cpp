#include "tovan/platform/data_protection.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gcrypt.h>
#include <string.h>

#include "private_folder.hpp"
#include "tovan/core/gcrypt_ready.hpp"
#include "tovan/platform/random.hpp"
#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_handle.hpp"

namespace tovan::platform {
namespace {

// Blob layout: version byte, nonce, ciphertext, tag. The version byte is also
// authenticated, so a blob relabelled to another version does not open.
constexpr unsigned char kVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kOverhead = 1 + kNonceBytes + kTagBytes;

struct CipherClose {
  void operator()(gcry_cipher_hd_t c) const { gcry_cipher_close(c); }
};
using Cipher = std::unique_ptr<gcry_cipher_handle, CipherClose>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// AES-256-GCM keyed with `key` and the blob's nonce; the version byte in
// front is the authenticated data.
Cipher gcm(std::string_view key, const unsigned char* nonce, const unsigned char* version) {
  gcrypt_ready();
  gcry_cipher_hd_t c = nullptr;
  if (gcry_cipher_open(&c, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return nullptr;
  Cipher cipher(c);
  if (gcry_cipher_setkey(c, key.data(), key.size()) != 0 || gcry_cipher_setiv(c, nonce, kNonceBytes) != 0 ||
      gcry_cipher_authenticate(c, version, 1) != 0) {
    return nullptr;
  }
  return cipher;
}

std::optional<std::string> seal(std::string_view key, std::string_view plain) {
  std::string out(kOverhead + plain.size(), '\0');
  out[0] = static_cast<char>(kVersion);
  auto* nonce = bytes(out) + 1;
  auto* body = nonce + kNonceBytes;
  auto* tag = body + plain.size();
  system_random().fill(std::span(nonce, kNonceBytes));
  const Cipher cipher = gcm(key, nonce, bytes(out));
  if (!cipher || gcry_cipher_final(cipher.get()) != 0 ||
      gcry_cipher_encrypt(cipher.get(), body, plain.size(), plain.data(), plain.size()) != 0 ||
      gcry_cipher_gettag(cipher.get(), tag, kTagBytes) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> open(std::string_view key, std::string_view blob) {
  if (blob.size() < kOverhead || static_cast<unsigned char>(blob[0]) != kVersion) return std::nullopt;
  const auto* nonce = bytes(blob) + 1;
  const auto* body = nonce + kNonceBytes;
  const size_t body_len = blob.size() - kOverhead;
  std::string plain(body_len, '\0');
  const Cipher cipher = gcm(key, nonce, bytes(blob));
  if (!cipher || gcry_cipher_final(cipher.get()) != 0 ||
      gcry_cipher_decrypt(cipher.get(), bytes(plain), body_len, body, body_len) != 0 ||
      gcry_cipher_checktag(cipher.get(), body + body_len, kTagBytes) != 0) {
    ::explicit_bzero(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

enum class KeyRead { Ok, Missing, Failed };

// Reads the key file; a file of the wrong size counts as missing, since it
// can never have sealed anything.
KeyRead read_key(const std::filesystem::path& file, std::string& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Failed;
  const FileHandle handle(fd);
  auto length = file_length(handle);
  if (!length) return KeyRead::Failed;
  if (*length != kKeyBytes) return KeyRead::Missing;
  auto bytes = read_from_start(handle, kKeyBytes);
  // Cut short since it was measured: no key either.
  if (!bytes) return bytes.error().code == kErrorReadFault ? KeyRead::Missing : KeyRead::Failed;
  key = std::move(*bytes);
  return KeyRead::Ok;
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace

KeyFileProtection::KeyFileProtection(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {}

std::optional<std::string> KeyFileProtection::key(bool create) {
  if (!key_.empty()) return key_;
  std::string k;
  switch (read_key(key_file_, k)) {
    case KeyRead::Ok:
      key_ = std::move(k);
      return key_;
    case KeyRead::Failed:
      return std::nullopt;
    case KeyRead::Missing:
      if (!create) return std::nullopt;
      break;
  }
  const auto folder = key_file_.parent_path().empty() ? std::filesystem::path(".")
                                                      : key_file_.parent_path();
  if (!detail::make_private_folder(folder)) return std::nullopt;
  // Another process may be making the key right now: decide under a lock,
  // and take its key if it got there first.
  auto lock = FileLock::acquire(std::filesystem::path(key_file_).concat(".lock"), LockKind::Exclusive);
  if (!lock) return std::nullopt;
  if (auto r = read_key(key_file_, k); r == KeyRead::Ok) {
    key_ = std::move(k);
    return key_;
  } else if (r == KeyRead::Failed) {
    return std::nullopt;
  }
  k.assign(kKeyBytes, '\0');
  system_random().fill(std::span(bytes(k), kKeyBytes));
  if (!atomic_write(key_file_, k, 0600)) {
    ::explicit_bzero(k.data(), k.size());
    return std::nullopt;
  }
  ::chmod(key_file_.c_str(), 0600);  // a stale temporary file may have kept looser bits
  key_ = std::move(k);
  return key_;
}

std::optional<std::string> KeyFileProtection::protect(std::string_view plain) {
  std::lock_guard lock(mutex_);
  auto k = key(true);
  if (!k) return std::nullopt;
  return seal(*k, plain);
}

std::optional<std::string> KeyFileProtection::unprotect(std::string_view blob) {
  std::lock_guard lock(mutex_);
  // Opening never makes a key: without one nothing can have been sealed.
  auto k = key(false);
  if (!k) return std::nullopt;
  return open(*k, blob);
}

std::filesystem::path user_secret_folder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    base = home_folder() / ".local" / "share";
  }
  return base / "tovan-secrets";
}

std::filesystem::path default_protection_key_file() {
  return user_secret_folder() / "data-protection.key";
}

}  // namespace tovan::platform
