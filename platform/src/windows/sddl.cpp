/*
 * Turns SDDL text into a SecurityDescriptor and writes one back onto files. parse_sddl has Windows
 * decode the text, then copies owner, group, control bits and access entries into plain strings
 * and numbers. The two apply functions go the other way: both hand set_security a small callable,
 * which receives the flags and pointers taken from a rebuilt native descriptor. They differ only
 * in how they reach the object, by handle or by path.
 */
#include "tovan/platform/sddl.hpp"

#include <windows.h>
#include <aclapi.h>

#include "security.hpp"
#include "wide.hpp"
#include "win_file.hpp"

namespace tovan::platform {
namespace {

// Bits are tested in a fixed order, so equal flags give equal text: 0x13 holds 0x01, 0x02 and 0x10
// and becomes "OICIID". No flags give an empty string.
std::string ace_flags(BYTE flags) {
  std::string out;
  if (flags & OBJECT_INHERIT_ACE) out += "OI";
  if (flags & CONTAINER_INHERIT_ACE) out += "CI";
  if (flags & NO_PROPAGATE_INHERIT_ACE) out += "NP";
  if (flags & INHERIT_ONLY_ACE) out += "IO";
  if (flags & INHERITED_ACE) out += "ID";
  return out;
}

// A null SID is a success holding nullopt, so callers can tell "not named" from a failed
// conversion.
tl::expected<std::optional<std::string>, OsError> optional_sid(PSID sid) {
  if (sid == nullptr) return std::nullopt;
  auto text = win::sid_text(sid);
  if (!text) return tl::unexpected(text.error());
  return *text;
}

}  // namespace

// The system reads the text; the descriptor is then read back entry by entry.
tl::expected<SecurityDescriptor, OsError> parse_sddl(std::string_view text) {
  auto native = win::descriptor_from_sddl(text);
  if (!native) return tl::unexpected(native.error());
  // psd, and the owner, group and ACL pointers read from it, point into memory that native owns,
  // so native must live until the last entry is copied.
  const PSECURITY_DESCRIPTOR psd = native->get();
  SecurityDescriptor sd;
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(psd, &owner, &defaulted) || !::GetSecurityDescriptorGroup(psd, &group, &defaulted))
    return tl::unexpected(last_os_error());
  auto owner_text = optional_sid(owner);
  auto group_text = optional_sid(group);
  if (!owner_text || !group_text) return tl::unexpected(OsError{kErrorInvalidSid});
  sd.owner = *owner_text;
  sd.group = *group_text;

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(psd, &control, &revision)) return tl::unexpected(last_os_error());
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(psd, &present, &dacl, &defaulted)) return tl::unexpected(last_os_error());
  sd.has_dacl = present != FALSE;
  sd.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  // AceCount below needs a real ACL, so the result goes back here with an empty entry list when
  // there is none.
  if (!sd.has_dacl || dacl == nullptr) return sd;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return tl::unexpected(last_os_error());
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // Allow and deny entries share one layout.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
      return tl::unexpected(OsError{kErrorInvalidSecurityDescr});
    // The SID is stored inside the entry, beginning at SidStart, so the address of that field is
    // the PSID.
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    auto sid = win::sid_text(&entry->SidStart);
    if (!sid) return tl::unexpected(OsError{kErrorInvalidSid});
    // For "(A;OICI;FA;;;SY)" this adds an allow entry with flags "OICI", mask 0x1F01FF and SID
    // "S-1-5-18".
    sd.dacl.push_back(Ace{header->AceType == ACCESS_ALLOWED_ACE_TYPE, ace_flags(header->AceFlags),
                          static_cast<std::uint32_t>(entry->Mask), std::move(*sid)});
  }
  return sd;
}

namespace {

// Sets the DACL (and the owner, when the descriptor names one) on an object.
template <class Set>
tl::expected<void, OsError> set_security(const SecurityDescriptor& sd, Set set) {
  // Holds the memory that owner and dacl point into, so it must outlive the call to set.
  auto native = win::descriptor_of(sd);
  if (!native) return tl::unexpected(native.error());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(native->get(), &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(native->get(), &owner, &defaulted);
  SECURITY_INFORMATION what = 0;
  // The protected or unprotected bit is passed explicitly, so inheritance from the parent ends up
  // as sd says and not as the object had it.
  if (present) what |= DACL_SECURITY_INFORMATION | (sd.dacl_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  // With neither a DACL nor an owner there is nothing to write, and set is not called.
  if (what == 0) return {};
  const DWORD e = set(what, owner, dacl);
  if (e != ERROR_SUCCESS) return tl::unexpected(OsError{static_cast<std::uint32_t>(e)});
  return {};
}

}  // namespace

tl::expected<void, OsError> apply_security(const FileHandle& file, const SecurityDescriptor& sd, bool) {
  // The caller's handle may hold no right to change the object's security:
  // the same object is opened again with those rights.
  HANDLE h = ::ReOpenFile(win::handle_of(file), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_os_error());
  // SetSecurityInfo returns its error code directly, so closing h afterwards cannot overwrite it.
  auto result = set_security(sd, [h](SECURITY_INFORMATION what, PSID owner, PACL dacl) {
    return ::SetSecurityInfo(h, SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  });
  ::CloseHandle(h);
  return result;
}

tl::expected<void, OsError> apply_security_to_path(const std::filesystem::path& path, const SecurityDescriptor& sd,
                                                   bool) {
  // SetNamedSecurityInfoW takes a non-const name, hence a writable copy.
  std::wstring name = path.wstring();
  return set_security(sd, [&name](SECURITY_INFORMATION what, PSID owner, PACL dacl) {
    return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  });
}

}  // namespace tovan::platform
