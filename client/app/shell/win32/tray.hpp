#pragma once
// The tray icon on Windows: Shell_NotifyIconW with the program's icon, the
// four menu items, the tooltip and announcement balloons. Its hidden window
// "TovanTray" receives the icon's callback message: a left click (on
// release) shows the window, a right click or the keyboard's menu key opens
// the menu. The window is top-level so it hears "TaskbarCreated" and puts
// the icon back when Explorer restarts. Everything runs on the thread that
// made the tray, which must pump messages.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace tovan::shell::win32 {

inline constexpr wchar_t kTrayWindowClass[] = L"TovanTray";
// The icon's callback message (lparam: the mouse or notification event).
inline constexpr UINT kTrayCallback = WM_APP + 1;
// Another start of the program asks this one to show its window.
inline constexpr UINT kShowRequest = WM_APP + 2;

class Tray {
 public:
  struct Hooks {
    // "show", "toggle", "share" or "quit".
    std::function<void(std::string_view)> item;
    // A left click on the icon, or another start's request.
    std::function<void()> activate;
    // "tap": the user clicked an announcement's balloon.
    std::function<void(std::string_view)> notification;
  };

  // Takes `icon` (destroyed with the tray).
  Tray(HICON icon, Hooks hooks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether the taskbar holds the icon now; when it has none yet, the icon
  // is added once it appears.
  bool shown() const { return shown_; }
  HWND window() const { return hwnd_; }

  void set_tooltip(std::string_view text);
  void set_toggle(std::string_view label, bool enabled);
  // A balloon with the announcement; false when the taskbar refused it.
  bool show_announcement(std::string_view text);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void on_icon_event(UINT event);
  void add_icon();
  void open_menu();

  Hooks hooks_;
  HICON icon_ = nullptr;
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
  std::wstring tooltip_;
  bool shown_ = false;
  bool menu_open_ = false;
};

}  // namespace tovan::shell::win32
