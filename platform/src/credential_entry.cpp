/*
 * Stores and fetches a password under a name built from account and service, leaving the storage
 * itself to the CredentialStore. Text is converted to UTF-16LE on the way in and back on the way
 * out, and both directions are strict, so malformed data gives BadEncoding instead of altered
 * text.
 */
#include "tovan/platform/credential_store.hpp"

#include "tovan/core/utf8.hpp"

namespace tovan::platform {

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

// Account "bob" and service "mail" give the target "bob.mail". The store is held by the entry and
// used by each later call.
CredentialEntry::CredentialEntry(CredentialStore& store, std::string service, std::string account)
    : store_(store), target_(account + "." + service) {}

tl::expected<std::string, CredentialError> CredentialEntry::get_password() const {
  auto blob = store_.read(target_);
  if (!blob) return tl::unexpected(blob.error());
  auto text = utf8::from_utf16le_strict(*blob);
  if (!text) return tl::unexpected(CredentialError::BadEncoding);
  return std::move(*text);
}

tl::expected<void, CredentialError> CredentialEntry::set_password(std::string_view text) const {
  auto blob = utf8::to_utf16le_strict(text);
  if (!blob) return tl::unexpected(CredentialError::BadEncoding);
  // The limit applies to the UTF-16LE bytes, so an ASCII password takes two bytes per character.
  if (blob->size() > kMaxBlobBytes) return tl::unexpected(CredentialError::TooLong);
  return store_.write(target_, *blob);
}

}  // namespace tovan::platform
