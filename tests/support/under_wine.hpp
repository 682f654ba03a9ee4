#pragma once
// Whether this test program runs under Wine rather than on Windows itself:
// a test of a behaviour Wine lacks skips there and stays for real Windows.

#ifdef _WIN32
#include <windows.h>
#endif

namespace tovan::testing {

inline bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace tovan::testing
