/*
 * Wraps the Win32 calls that convert SIDs and security descriptors to and from text. Buffers the
 * system allocates go straight into LocalPtr, and failures come back as the last OS error.
 */
#include "security.hpp"

#include <sddl.h>

#include <vector>

#include "wide.hpp"

namespace tovan::platform::win {

tl::expected<std::string, OsError> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return tl::unexpected(last_os_error());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call only asks for the size, since the SID's length varies.
  std::vector<unsigned char> buf(size);
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  // Read before CloseHandle, which could replace the last error.
  const OsError failure = last_os_error();
  ::CloseHandle(token);
  if (!ok) return tl::unexpected(failure);
  // The SID pointer leads into buf, so it is turned into text before buf goes.
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

tl::expected<LocalPtr<PSID>, OsError> sid_from_text(std::string_view sid) {
  PSID out = nullptr;
  if (!::ConvertStringSidToSidW(widen(sid).c_str(), &out)) return tl::unexpected(last_os_error());
  return LocalPtr<PSID>(out);
}

tl::expected<std::string, OsError> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return tl::unexpected(last_os_error());
  // Frees the system's string after narrow has copied it into the result.
  LocalPtr<wchar_t*> owned(text);
  return narrow(text);
}

tl::expected<LocalPtr<PSECURITY_DESCRIPTOR>, OsError> descriptor_from_sddl(std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return tl::unexpected(last_os_error());
  return LocalPtr<PSECURITY_DESCRIPTOR>(sd);
}

tl::expected<LocalPtr<PSECURITY_DESCRIPTOR>, OsError> descriptor_of(const SecurityDescriptor& sd) {
  return descriptor_from_sddl(sddl_text(sd));
}

}  // namespace tovan::platform::win
