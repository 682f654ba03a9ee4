#pragma once
// Whether this test program runs under Wine rather than on Windows itself:
// a test of a behaviour Wine lacks skips there and stays for real Windows.

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tovan/platform/sid.hpp"

namespace tovan::testing {

inline bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The account services of this machine run as, which a pipe client checks
// its server against: Wine runs them as the user who runs Wine, Windows (and
// the Linux service manager) as LocalSystem.
inline std::string service_account() {
  return under_wine() ? platform::current_user_sid() : std::string(platform::kLocalSystemSid);
}

}  // namespace tovan::testing
