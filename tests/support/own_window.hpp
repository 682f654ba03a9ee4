#pragma once
// Windows tests: the top-level window of a class that this process made.
// Test programs run side by side in one Wine session, and a class name
// alone would find another program's window.

#include <windows.h>

namespace tovan::testing {

inline HWND own_window(const wchar_t* cls) {
  for (HWND h = FindWindowExW(nullptr, nullptr, cls, nullptr); h; h = FindWindowExW(nullptr, h, cls, nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId()) return h;
  }
  return nullptr;
}

// Waits for the window (shown, with `visible`) that another thread of this
// process makes; nothing else tells a test when it is there.
inline HWND wait_for_own_window(const wchar_t* cls, bool visible = false) {
  for (int i = 0; i < 1000; ++i) {
    HWND h = own_window(cls);
    if (h && (!visible || IsWindowVisible(h))) return h;
    Sleep(10);
  }
  return nullptr;
}

}  // namespace tovan::testing
