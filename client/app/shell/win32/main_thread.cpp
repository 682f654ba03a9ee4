/*
 * Carries work from any thread to the one that made the object. post() queues it under mu_ and
 * wakes a message-only window, whose procedure finds the object in the window's user data and
 * drains the queue. Work waits for as long as that thread doesn't pump messages.
 */
#include "main_thread.hpp"

#include <utility>

namespace tovan::shell::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"TovanMainThread";
constexpr UINT kRunPosted = WM_APP + 3;

}  // namespace

MainThread::MainThread() {
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW cls{};
  cls.lpfnWndProc = window_proc;
  cls.hInstance = module;
  cls.lpszClassName = kWindowClass;
  RegisterClassW(&cls);
  hwnd_ = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  // Messages sent during creation come before this and find no object; they get the default
  // handling.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

MainThread::~MainThread() {
  if (hwnd_) DestroyWindow(hwnd_);
}

void MainThread::post(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = work_.empty();
    work_.push_back(std::move(work));
  }
  // One wake-up drains the queue; a queue already waiting has one pending.
  if (wake) PostMessageW(hwnd_, kRunPosted, 0, 0);
}

void MainThread::run_posted() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (work_.empty()) return;
      next = std::move(work_.front());
      work_.pop_front();
    }
    // Run with the lock released, so the work may itself call post(). If it was the last item,
    // that post finds the queue empty and sends a wake-up; this loop may take the work first, and
    // the later message then finds nothing to do.
    next();
  }
}

LRESULT CALLBACK MainThread::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunPosted) {
    if (auto* self = reinterpret_cast<MainThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->run_posted();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace tovan::shell::win32
