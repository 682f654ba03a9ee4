/*
 * Keeps each credential as one file in a folder, with passwords held as UTF-16LE bytes. An entry
 * joins account and service into a target, converts the text and passes the bytes to a store; the
 * file store maps the target to a file name and reads or replaces that file. A write creates the
 * folder first, since the lock file lives in it, then takes the lock, then writes. A read takes no
 * lock. System errors are folded into CredentialError, and the two converters refuse malformed
 * text instead of repairing it.
 */
#include "tovan/platform/credential_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "file_lock.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/data_protection.hpp"

namespace tovan::platform {
namespace {

// The longest generic target name the Windows credential manager takes.

CredentialError from_errno(int err) {
  switch (err) {
    case ENOENT:
      return CredentialError::NoEntry;
    case EACCES:
    case EPERM:
      return CredentialError::NoStorageAccess;
    case ENAMETOOLONG:
      return CredentialError::TooLong;
    default:
      return CredentialError::PlatformFailure;
  }
}

// Uppercase letters are absent because file_of folds them before it asks.
bool plain_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string_view credential_error_text(CredentialError e) {
  switch (e) {
    case CredentialError::PlatformFailure:
      return "platform failure";
    case CredentialError::NoStorageAccess:
      return "no storage access";
    case CredentialError::NoEntry:
      return "no entry";
    case CredentialError::BadEncoding:
      return "bad encoding";
    case CredentialError::TooLong:
      return "too long";
    case CredentialError::Invalid:
      return "invalid";
    case CredentialError::Ambiguous:
      return "ambiguous";
  }
  return "platform failure";
}

FileCredentialStore::FileCredentialStore(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

// Letter case is folded, so "Bob" and "bob" share one file. Other bytes outside the plain set
// become % and two hex digits: "A b" gives "a%20b.cred". The percent sign is itself escaped, so an
// escaped name can't be mistaken for a plain one. A leading dot is escaped too, which keeps
// credentials from becoming hidden files: ".x" gives "%2ex.cred".
std::filesystem::path FileCredentialStore::file_of(std::string_view target) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (plain_name_char(c) && !(i == 0 && c == '.')) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  // The suffix keeps every credential file apart from the temporary names.
  return folder_ / (name + ".cred");
}

tl::expected<std::string, CredentialError> FileCredentialStore::read(std::string_view target) {
  if (target.empty()) return tl::unexpected(CredentialError::Invalid);
  if (target.size() > kMaxTargetChars) return tl::unexpected(CredentialError::TooLong);
  const auto file = file_of(target);
  // O_NOFOLLOW refuses a symbolic link in place of the credential file, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(from_errno(errno));
  std::string blob;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is saved before close, which may change errno.
      auto err = from_errno(errno);
      ::close(fd);
      // The file was already opened, so a failing read must not be reported as a missing entry.
      return tl::unexpected(err == CredentialError::NoEntry ? CredentialError::PlatformFailure
                                                            : err);
    }
    if (n == 0) break;
    blob.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return blob;
}

tl::expected<void, CredentialError> FileCredentialStore::write(std::string_view target,
                                                               std::string_view blob) {
  if (target.empty()) return tl::unexpected(CredentialError::Invalid);
  if (target.size() > kMaxTargetChars) return tl::unexpected(CredentialError::TooLong);
  if (!detail::make_private_folder(folder_)) return tl::unexpected(from_errno(errno));
  // Writers of one folder share the lock, so two never fill one temporary file.
  detail::FileLock lock(folder_ / ".lock");
  if (!lock.held()) return tl::unexpected(from_errno(errno));
  // Mode 0600 limits the file to its owner.
  if (auto r = atomic_write(file_of(target), blob, 0600); !r) {
    return tl::unexpected(from_errno(r.error().value()));
  }
  return {};
}

std::filesystem::path default_credential_folder() { return user_secret_folder() / "credentials"; }

CredentialEntry::CredentialEntry(CredentialStore& store, std::string service, std::string account)
    : store_(store), target_(account + "." + service) {}

// A store error passes through unchanged; and_then runs the conversion only on a blob that was
// read.
tl::expected<std::string, CredentialError> CredentialEntry::get_password() const {
  return store_.read(target_).and_then(
      [](const std::string& blob) { return utf16le_to_utf8(blob); });
}

tl::expected<void, CredentialError> CredentialEntry::set_password(std::string_view text) const {
  auto blob = utf8_to_utf16le(text);
  if (!blob) return tl::unexpected(blob.error());
  // Measured after conversion, because that is the size the store receives.
  if (blob->size() > kMaxBlobBytes) return tl::unexpected(CredentialError::TooLong);
  return store_.write(target_, *blob);
}

// Decodes one code point at a time and appends it as little-endian 16-bit units. Stray
// continuation bytes, cut-off sequences, overlong forms and encoded surrogates all give
// BadEncoding. Empty input gives an empty blob.
tl::expected<std::string, CredentialError> utf8_to_utf16le(std::string_view s) {
  std::string out;
  // Two output bytes per input byte is the upper bound, reached by ASCII.
  out.reserve(s.size() * 2);
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f, len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f, len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07, len = 4;
    } else {
      return tl::unexpected(CredentialError::BadEncoding);
    }
    // Checked before the loop so that it can't read past the end of the text.
    if (i + len > s.size()) return tl::unexpected(CredentialError::BadEncoding);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return tl::unexpected(CredentialError::BadEncoding);
      // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return tl::unexpected(CredentialError::BadEncoding);
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give the unit D83D and lower ten bits
      // 0x200 give DE00.
      cp -= 0x10000;
      unit(0xd800 | (cp >> 10));
      unit(0xdc00 | (cp & 0x3ff));
    } else {
      unit(cp);
    }
    i += len;
  }
  return out;
}

// The strict inverse of utf8_to_utf16le: an odd byte count or an unpaired surrogate gives
// BadEncoding.
tl::expected<std::string, CredentialError> utf16le_to_utf8(std::string_view b) {
  if (b.size() % 2 != 0) return tl::unexpected(CredentialError::BadEncoding);
  std::string out;
  out.reserve(b.size());
  auto at = [&b](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t cp = at(i);
    // A low surrogate is valid only right after a high one, where the branch below consumes it.
    if (cp >= 0xdc00 && cp <= 0xdfff) return tl::unexpected(CredentialError::BadEncoding);
    if (cp >= 0xd800 && cp <= 0xdbff) {
      // The size is even, so if i + 2 is inside the blob, i + 3 is as well.
      if (i + 2 >= b.size()) return tl::unexpected(CredentialError::BadEncoding);
      uint32_t lo = at(i + 2);
      if (lo < 0xdc00 || lo > 0xdfff) return tl::unexpected(CredentialError::BadEncoding);
      // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

}  // namespace tovan::platform
