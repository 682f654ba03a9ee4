#pragma once
// Work handed to the thread that runs the program's message loop. A
// message-only window receives the wake-up, so the work also runs while a
// modal loop (the tray's menu) pumps messages; a thread message would be
// dropped there.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tovan::shell::win32 {

class MainThread {
 public:
  // Made on the thread that pumps messages.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // From any thread; runs `work` on the loop's thread, in the order posted.
  void post(std::function<void()> work);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void run_posted();

  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
};

}  // namespace tovan::shell::win32
