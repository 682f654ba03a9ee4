// Power, session-end and session-change messages through a hidden window.
// It is a top-level window, not a message-only one: Windows broadcasts
// WM_POWERBROADCAST and WM_QUERYENDSESSION to top-level windows only.

#include <windows.h>
#include <wtsapi32.h>

#include <mutex>

#include "tovan/platform/power_events.hpp"

namespace tovan::platform {
namespace {

// The class name doubles as the window title. The window is created without WS_VISIBLE and never
// shown.
constexpr wchar_t kClassName[] = L"MorvekPowerEvents";
// WM_APP starts the range Windows leaves to applications, so this number cannot collide with a
// system message.
constexpr UINT kStopMessage = WM_APP + 1;

// The shared constants are checked against the Windows headers at compile time, because
// window_proc passes the raw message number and wparam on to the handler unchanged.
static_assert(kWmQueryEndSession == WM_QUERYENDSESSION && kWmEndSession == WM_ENDSESSION &&
              kWmPowerBroadcast == WM_POWERBROADCAST && kWmWtsSessionChange == WM_WTSSESSION_CHANGE);
static_assert(kPbtApmSuspend == PBT_APMSUSPEND && kPbtApmResumeSuspend == PBT_APMRESUMESUSPEND &&
              kPbtApmPowerStatusChange == PBT_APMPOWERSTATUSCHANGE &&
              kPbtApmResumeAutomatic == PBT_APMRESUMEAUTOMATIC);
static_assert(kWtsSessionLogon == WTS_SESSION_LOGON && kWtsSessionLock == WTS_SESSION_LOCK &&
              kWtsSessionUnlock == WTS_SESSION_UNLOCK);

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION:
    case WM_POWERBROADCAST:
    case WM_WTSSESSION_CHANGE:
      // The pointer is still null for messages sent during CreateWindowExW, before run() stores
      // it; those take the default handling.
      if (auto* handler = reinterpret_cast<const PowerMessageHandler*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
        return (*handler)(PowerMessage{message, wparam});
      break;
    case kStopMessage:
      // DestroyWindow works only on the thread that created the window, so stop() posts this
      // message instead of destroying the window itself.
      WTSUnRegisterSessionNotification(hwnd);
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // This ends the message loop in run(): GetMessageW returns 0 on WM_QUIT.
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class WindowPowerSource final : public PowerEventSource {
 public:
  // Blocks the calling thread until stop(). The window keeps only the handler's address, so the
  // handler must outlive the call, and it runs on this thread.
  tl::expected<void, std::string> run(const PowerMessageHandler& handler) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
    }
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = module;
    cls.lpszClassName = kClassName;
    // A second source in the same process finds the class registered.
    if (!RegisterClassW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return tl::unexpected(std::string("RegisterClassW failed"));
    HWND hwnd = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (!hwnd) return tl::unexpected(std::string("CreateWindowExW failed"));
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&handler));
    {
      // A stop() that came since the first check found no window to post to; checking again under
      // the lock that publishes hwnd_ closes that gap.
      std::lock_guard lock(mu_);
      if (stopped_) {
        DestroyWindow(hwnd);
        return {};
      }
      hwnd_ = hwnd;
    }
    // Without it the window still hears power and session-end messages,
    // only not lock, unlock and log-on.
    WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_THIS_SESSION);

    MSG msg;
    // A result of 0 is WM_QUIT and -1 is an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
    return {};
  }

  // May be called from another thread, before or during run(). The flag is never cleared, so a
  // later run() returns at once.
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (hwnd_) PostMessageW(hwnd_, kStopMessage, 0, 0);
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  HWND hwnd_ = nullptr;
};

}  // namespace

std::unique_ptr<PowerEventSource> make_window_power_source() { return std::make_unique<WindowPowerSource>(); }

std::unique_ptr<PowerEventSource> make_system_power_source() { return make_window_power_source(); }

}  // namespace tovan::platform
