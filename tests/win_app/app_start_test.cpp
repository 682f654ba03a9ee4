// tovan-app.exe started as a user starts it, in the test run's Wine prefix
// (its data folder is the prefix's own): it comes up with its tray, a second
// start hands over to it and ends, and the tray's quit item ends it cleanly.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/paths.hpp"
#include "tovan/shell/tray_menu.hpp"
#include "tray.hpp"
#include "wide.hpp"

namespace tovan::shell::win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// A started program; ended by force if the test left it running.
class Started {
 public:
  explicit Started(const std::string& args) {
    std::wstring line = L"\"" + platform::win::widen(TOVAN_APP_EXE) + L"\" " + platform::win::widen(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      CloseHandle(pi_.hThread);
    } else {
      pi_ = {};
    }
  }
  ~Started() {
    if (!pi_.hProcess) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 10000);
    }
    CloseHandle(pi_.hProcess);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool running() const { return pi_.hProcess != nullptr; }
  DWORD pid() const { return pi_.dwProcessId; }
  // The exit code once the program ended within `limit`.
  std::optional<DWORD> wait_exit(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

HWND window_of(DWORD pid, const wchar_t* cls, bool visible = false) {
  for (HWND h = FindWindowExW(nullptr, nullptr, cls, nullptr); h; h = FindWindowExW(nullptr, h, cls, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner == pid && (!visible || IsWindowVisible(h))) return h;
  }
  return nullptr;
}

// The program's log from `offset` on (what this run wrote).
class LogTail {
 public:
  LogTail() {
    auto data = platform::data_folder();
    if (data) file_ = *data / "logs" / std::string(platform::kLogFileName);
    std::error_code ec;
    offset_ = fs::exists(file_, ec) ? fs::file_size(file_, ec) : 0;
  }
  std::string text() const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  fs::path crash_marker() const { return file_.parent_path() / std::string(platform::kCrashMarkerName); }

 private:
  fs::path file_;
  std::uintmax_t offset_ = 0;
};

// The user's right click on the icon and the menu's last item, by keys.
bool choose_quit(HWND tray, DWORD pid) {
  PostMessageW(tray, kTrayCallback, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  if (!eventually([&] { return (menu = window_of(pid, L"#32768", true)) != nullptr; })) return false;
  for (std::size_t i = 0; i < std::size(kTrayMenu); ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  return true;
}

TEST(AppProgram, ComesUpOnceHandsASecondStartOverAndQuitsFromItsTray) {
  const LogTail log;
  Started first("");
  ASSERT_TRUE(first.running()) << "cannot start " << TOVAN_APP_EXE;
  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = window_of(first.pid(), kTrayWindowClass)) != nullptr; }, 60s))
      << "no tray window";
  ASSERT_TRUE(eventually([&] { return log.has("INFO start ") && log.has("(clean)"); })) << log.text();
  // The engine is built and its start-up task has asked the service manager
  // and the pipe for the helper (none is installed here).
  EXPECT_TRUE(eventually([&] { return log.has("helper -> not_installed"); })) << log.text();

  // A second start asks the first to show itself and ends without a tray.
  {
    Started second("");
    ASSERT_TRUE(second.running());
    EXPECT_EQ(second.wait_exit(30s), std::optional<DWORD>(0));
    EXPECT_EQ(window_of(second.pid(), kTrayWindowClass), nullptr);
  }
  EXPECT_TRUE(eventually([&] { return log.has("window asked for"); })) << log.text();
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << "the first instance ended";

  ASSERT_TRUE(choose_quit(tray, first.pid())) << "no tray menu";
  EXPECT_EQ(first.wait_exit(60s), std::optional<DWORD>(0)) << log.text();
  const std::string text = log.text();
  EXPECT_EQ(text.find("PANIC"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(log.crash_marker()));
}

}  // namespace
}  // namespace tovan::shell::win32
