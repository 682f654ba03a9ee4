#include "single_instance.hpp"

#include "tray.hpp"

namespace tovan::shell::win32 {

std::unique_ptr<InstanceLock> claim_single_instance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
  const DWORD error = GetLastError();
  // Without a mutex at all the program runs rather than refusing to start.
  if (!mutex) return std::make_unique<InstanceLock>(nullptr);
  if (error != ERROR_ALREADY_EXISTS) return std::make_unique<InstanceLock>(mutex);
  CloseHandle(mutex);
  // A first instance still setting up has no tray window yet: the request
  // is then lost, and this start only ends.
  if (HWND first = FindWindowW(kTrayWindowClass, nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(first, &pid);
    AllowSetForegroundWindow(pid);
    PostMessageW(first, kShowRequest, 0, 0);
  }
  return nullptr;
}

}  // namespace tovan::shell::win32
