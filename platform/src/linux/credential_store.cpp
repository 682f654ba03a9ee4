/*
 * Keeps each credential as one file in a folder, under a name derived from its target. Reading
 * opens that file directly; writing first makes the folder, takes its lock and then replaces the
 * file in one step, which is why readers need no lock. Failures come back as CredentialError, with
 * system errors translated from errno.
 */
#include "tovan/platform/credential_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "private_folder.hpp"
#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/file_read.hpp"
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
    // The length checks count the target's bytes before escaping, which can triple them, so the
    // file system may still refuse a name.
    case ENAMETOOLONG:
      return CredentialError::TooLong;
    default:
      return CredentialError::PlatformFailure;
  }
}

bool plain_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

// Turns a target into a file name: "Git/Me" becomes "git%2fme.cred". Capitals A to Z are folded,
// so targets differing only in their case share one file. A '%' is itself escaped, to "%25", so no
// other two targets meet.
std::filesystem::path FileCredentialStore::file_of(std::string_view target) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // A leading dot is escaped, which keeps hidden names out of reach: ".a" becomes "%2ea.cred".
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
  // A symbolic link at this name is refused and ends as PlatformFailure.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(from_errno(errno));
  auto blob = read_whole_file(FileHandle(fd));
  if (!blob) return tl::unexpected(CredentialError::PlatformFailure);
  return std::move(*blob);
}

tl::expected<void, CredentialError> FileCredentialStore::write(std::string_view target,
                                                               std::string_view blob) {
  if (target.empty()) return tl::unexpected(CredentialError::Invalid);
  if (target.size() > kMaxTargetChars) return tl::unexpected(CredentialError::TooLong);
  if (!detail::make_private_folder(folder_)) return tl::unexpected(from_errno(errno));
  // Writers of one folder share the lock, so two never fill one temporary file.
  auto lock = FileLock::acquire(folder_ / ".lock", LockKind::Exclusive);
  if (!lock) return tl::unexpected(from_errno(lock.error().value()));
  if (auto r = atomic_write(file_of(target), blob, 0600); !r) {
    return tl::unexpected(from_errno(r.error().value()));
  }
  return {};
}

std::filesystem::path default_credential_folder() { return user_secret_folder() / "credentials"; }

}  // namespace tovan::platform
