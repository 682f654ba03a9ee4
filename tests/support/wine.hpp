#pragma once
// Whether the test runs under Wine, which leaves out some of Windows's
// checks: tests of those skip there and stay for real Windows.

#ifdef _WIN32
#include <windows.h>

namespace tovan::testing {

inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tovan::testing
#endif
