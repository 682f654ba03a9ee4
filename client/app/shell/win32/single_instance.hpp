#pragma once
// One instance per session: the first start holds a named mutex; a later
// start asks the first one's tray window to show the main window and ends.

#include <windows.h>

#include <memory>

namespace tovan::shell::win32 {

inline constexpr wchar_t kInstanceMutex[] = L"Local\\com.tovan.client";

class InstanceLock {
 public:
  explicit InstanceLock(HANDLE mutex) : mutex_(mutex) {}
  ~InstanceLock() {
    if (mutex_) CloseHandle(mutex_);
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  HANDLE mutex_;
};

// The lock when this is the first instance. Otherwise null, after the
// running instance was asked to show its window.
std::unique_ptr<InstanceLock> claim_single_instance();

}  // namespace tovan::shell::win32
