/*
 * Keeps one taskbar icon with its menu and turns what the shell reports about it into hook calls.
 * The constructor makes a hidden window, then the menu, then the icon. Icon events reach that
 * window as kTrayCallback and pass through window_proc and on_message to on_icon_event, which
 * calls a hook or opens the menu. tooltip_ and icon_ are kept so that add_icon can put the same
 * icon back when the taskbar is made anew.
 */
#include "tray.hpp"

#include <shellapi.h>

#include <algorithm>
#include <iterator>

#include "program_icon.hpp"
#include "tovan/shell/tray_menu.hpp"
#include "wide.hpp"

namespace tovan::shell::win32 {

namespace {

constexpr UINT kIconId = 1;

// Menu command ids: the item's index plus one (0 is "nothing chosen").
constexpr UINT command_of(int index) { return static_cast<UINT>(index + 1); }

// The shell's fixed fields cut longer texts.
template <std::size_t N>
void copy_text(wchar_t (&out)[N], std::wstring_view w) {
  // One place is left for the terminator: a field of 128 holds at most 127 characters of text.
  const std::size_t n = std::min(w.size(), N - 1);
  std::copy_n(w.data(), n, out);
  out[n] = L'\0';
}

NOTIFYICONDATAW icon_data(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  // The window and the id together name the icon to the shell, so adding, changing and deleting it
  // must use the same pair.
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  return nid;
}

}  // namespace

Tray::Tray(HICON icon, Hooks hooks) : hooks_(std::move(hooks)), icon_(icon) {
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = module;
  cls.lpszClassName = kTrayWindowClass;
  // The class stays registered after the tray is gone, so its icons are shared ones, apart from
  // icon_, which the destructor frees.
  cls.hIcon = load_program_icon(GetSystemMetrics(SM_CXICON), true);
  cls.hIconSm = load_program_icon(GetSystemMetrics(SM_CXSMICON), true);
  RegisterClassExW(&cls);  // already there for a second tray of the process
  // Registered before the window exists, as window_proc compares against it. A failure leaves 0,
  // which window_proc doesn't match.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  hwnd_ = CreateWindowExW(0, kTrayWindowClass, kTrayWindowClass, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                          module, this);

  menu_ = CreatePopupMenu();
  for (int i = 0; i < static_cast<int>(std::size(kTrayMenu)); ++i)
    AppendMenuW(menu_, MF_STRING, command_of(i), platform::win::widen(kTrayMenu[i].label).c_str());
  // Set before add_icon(), which copies it into the new icon.
  tooltip_ = platform::win::widen(kTrayTooltip);
  add_icon();
}

Tray::~Tray() {
  // The icon is deleted while its window still exists, since the window is part of its name. The
  // menu was never attached to the window, so it needs its own destroy call.
  if (hwnd_) {
    auto nid = icon_data(hwnd_);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    DestroyWindow(hwnd_);
  }
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
}

void Tray::add_icon() {
  auto nid = icon_data(hwnd_);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon_;
  copy_text(nid.szTip, tooltip_);
  shown_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  // With no taskbar yet the add fails, and "TaskbarCreated" brings another try.
  if (!shown_) return;
  // Version 3: the mouse sends its button messages, the keyboard sends
  // WM_CONTEXTMENU and NIN_KEYSELECT, and balloons report their clicks.
  nid.uVersion = NOTIFYICON_VERSION;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
}

void Tray::set_tooltip(std::string_view text) {
  // Stored even if the shell refuses the change below, so the next add_icon() shows the latest
  // text.
  tooltip_ = platform::win::widen(text);
  auto nid = icon_data(hwnd_);
  nid.uFlags = NIF_TIP;
  copy_text(nid.szTip, tooltip_);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void Tray::set_toggle(std::string_view label, bool enabled) {
  const std::wstring w = platform::win::widen(label);
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING | MIIM_STATE;
  info.dwTypeData = const_cast<wchar_t*>(w.c_str());
  info.fState = enabled ? MFS_ENABLED : MFS_DISABLED;
  // FALSE means the item is found by command id, not by position. `w` has to live until this call
  // has copied the label.
  SetMenuItemInfoW(menu_, command_of(kTrayToggleIndex), FALSE, &info);
}

bool Tray::show_announcement(std::string_view text) {
  auto nid = icon_data(hwnd_);
  nid.uFlags = NIF_INFO;
  copy_text(nid.szInfoTitle, platform::win::widen(kAnnouncementTitle));
  copy_text(nid.szInfo, platform::win::widen(text));
  nid.dwInfoFlags = NIIF_INFO;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

LRESULT CALLBACK Tray::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE carries the pointer given to CreateWindowExW. Messages before it find no object
  // and fall to the default procedure, which WM_NCCREATE reaches as well, since creation goes on
  // only if it is answered with TRUE.
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Tray*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && (message == kTrayCallback || message == kShowRequest ||
               (message == self->taskbar_created_ && message != 0)))
    return self->on_message(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Tray::on_message(UINT message, WPARAM, LPARAM lparam) {
  if (message == kTrayCallback) {
    on_icon_event(LOWORD(lparam));
  } else if (message == kShowRequest) {
    if (hooks_.activate) hooks_.activate();
  } else {
    add_icon();  // Explorer started again, with an empty tray
  }
  return 0;
}

void Tray::on_icon_event(UINT event) {
  switch (event) {
    case WM_LBUTTONUP:
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (hooks_.activate) hooks_.activate();
      break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
      open_menu();
      break;
    case NIN_BALLOONUSERCLICK:
      if (hooks_.notification) hooks_.notification("tap");
      break;
    default:
      break;
  }
}

void Tray::open_menu() {
  // The menu's own loop dispatches messages, a second click among them.
  if (menu_open_) return;
  menu_open_ = true;
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(hwnd_);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr));
  // TrackPopupMenu needs a message to follow it for a notification icon; without one the next menu
  // may close as soon as it opens.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  menu_open_ = false;
  // Closing the menu without a choice gives 0, which is skipped; 1 is kTrayMenu[0]. The open flag
  // is already cleared, so the hook doesn't block another menu.
  if (chosen >= 1 && chosen <= std::size(kTrayMenu) && hooks_.item) hooks_.item(kTrayMenu[chosen - 1].id);
}

}  // namespace tovan::shell::win32
