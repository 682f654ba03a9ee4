#pragma once
// The tray's menu and first tooltip, the same on every system.

namespace tovan::shell {

struct TrayMenuItem {
  const char* id;
  const char* label;
};

// The toggle's label changes with the connection; the others stay.
inline constexpr TrayMenuItem kTrayMenu[4] = {
    {"show", "打开澜栈"}, {"toggle", "连接"}, {"share", "在手机上使用"}, {"quit", "退出"}};
inline constexpr int kTrayToggleIndex = 1;
inline constexpr const char* kTrayTooltip = "澜栈";
// The title of an announcement's notification.
inline constexpr const char* kAnnouncementTitle = "新公告";

}  // namespace tovan::shell
