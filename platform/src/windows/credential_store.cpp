/*
 * Keeps blobs as generic credentials in the Windows credential manager. Reads and writes both
 * build the entry name through target_name, so they meet at the same prefixed key, and system
 * failures pass through from_code.
 */
#include "tovan/platform/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include "wide.hpp"

namespace tovan::platform {
namespace {

CredentialError from_code(DWORD code) {
  switch (code) {
    case ERROR_NOT_FOUND:
      return CredentialError::NoEntry;
    // No profile loaded (a service account, a network log-on) means no store.
    case ERROR_NO_SUCH_LOGON_SESSION:
    case ERROR_ACCESS_DENIED:
      return CredentialError::NoStorageAccess;
    case ERROR_BAD_USERNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FLAGS:
      return CredentialError::Invalid;
    default:
      return CredentialError::PlatformFailure;
  }
}

// The target as the credential manager names it, or why it cannot.
tl::expected<std::wstring, CredentialError> target_name(const std::string& prefix, std::string_view target) {
  if (target.empty()) return tl::unexpected(CredentialError::Invalid);
  // The prefix counts towards the limit, and the length is taken before widening.
  if (prefix.size() + target.size() > CredentialStore::kMaxTargetChars) {
    return tl::unexpected(CredentialError::TooLong);
  }
  return win::widen(prefix + std::string(target));
}

}  // namespace

tl::expected<std::string, CredentialError> WinCredentialStore::read(std::string_view target) {
  auto name = target_name(prefix_, target);
  if (!name) return tl::unexpected(name.error());
  CREDENTIALW* cred = nullptr;
  if (!::CredReadW(name->c_str(), CRED_TYPE_GENERIC, 0, &cred)) return tl::unexpected(from_code(::GetLastError()));
  // Copied by size, so zero bytes inside the blob survive. The copy must come before CredFree,
  // which releases the blob along with the structure.
  std::string blob(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  ::CredFree(cred);
  return blob;
}

tl::expected<void, CredentialError> WinCredentialStore::write(std::string_view target, std::string_view blob) {
  auto name = target_name(prefix_, target);
  if (!name) return tl::unexpected(name.error());
  // Checked here because from_code has no code that maps to TooLong.
  if (blob.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return tl::unexpected(CredentialError::TooLong);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  // The structure only borrows the name and the blob, so both must stay alive until CredWriteW
  // returns.
  cred.TargetName = name->data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
  // Kept on this machine, never carried along with a roaming profile.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // An existing entry with the same name and type is overwritten.
  if (!::CredWriteW(&cred, 0)) return tl::unexpected(from_code(::GetLastError()));
  return {};
}

}  // namespace tovan::platform
