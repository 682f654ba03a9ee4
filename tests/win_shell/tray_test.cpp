// The Windows tray driven the way Explorer drives it: the icon's callback
// message with the mouse and notification events, the popup menu answered
// with the keys a user presses, a second start's request to show.

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/own_window.hpp"
#include "program_icon.hpp"
#include "single_instance.hpp"
#include "tovan/shell/tray_menu.hpp"
#include "tray.hpp"
#include "wide.hpp"

namespace tovan::shell::win32 {
namespace {

using platform::win::narrow;

// Both vectors are indexed by menu position, so labels[i] and enabled[i] describe the same item.
struct ShownMenu {
  std::vector<std::string> labels;
  std::vector<bool> enabled;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks append to events_ in the order they fire, with a prefix for their kind, so one
    // comparison checks which hook ran, with what id and how often.
    tray_ = std::make_unique<Tray>(load_program_icon(16),
                                   Tray::Hooks{
                                       .item = [this](std::string_view id) { events_.push_back("item:" + std::string(id)); },
                                       .activate = [this] { events_.push_back("activate"); },
                                       .notification =
                                           [this](std::string_view id) { events_.push_back("note:" + std::string(id)); },
                                   });
    ASSERT_NE(tray_->window(), nullptr);
  }

  // The window belongs to the calling thread, so SendMessageW runs its procedure directly and any
  // hook it fires has recorded its event by the time this returns. The event fills the whole
  // lParam, leaving its high word zero.
  LRESULT icon_event(UINT event) { return SendMessageW(tray_->window(), kTrayCallback, 1, event); }

  // Sends `event`, which opens the menu on this thread; meanwhile another
  // thread reads the menu shown and presses Down `downs` times, then Enter
  // (or Escape when `downs` is 0).
  ShownMenu open_menu_and_press(UINT event, int downs) {
    ShownMenu shown;
    std::atomic<bool> found{false};
    std::thread user([&] {
      // "#32768" is the system's window class for popup menus. If none turns up, the thread ends
      // with found still false, and the check after the join reports it.
      const HWND menu = testing::wait_for_own_window(L"#32768", true);
      if (!menu) return;
      found = true;
      // The menu window itself hands over its HMENU, so the labels and states read are those of
      // the menu on screen.
      auto* hmenu = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
      for (int i = 0; i < GetMenuItemCount(hmenu); ++i) {
        wchar_t text[64] = {};
        GetMenuStringW(hmenu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        shown.labels.push_back(narrow(text));
        shown.enabled.push_back((GetMenuState(hmenu, static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED) == 0);
      }
      // The keys are posted, so they queue in order for the menu's loop. A popup opens with
      // nothing selected and the first Down lands on item 0, so three Downs and Enter choose item
      // 2.
      for (int i = 0; i < downs; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageW(menu, WM_KEYDOWN, downs > 0 ? VK_RETURN : VK_ESCAPE, 0);
    });
    icon_event(event);
    // shown is filled by the other thread without a lock; the join makes it complete and safe to
    // read here.
    user.join();
    EXPECT_TRUE(found) << "no menu appeared";
    return shown;
  }

  std::unique_ptr<Tray> tray_;
  std::vector<std::string> events_;
};

TEST_F(TrayTest, IconEventsActAsTheUserMeantThem) {
  struct Case {
    UINT event;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {WM_LBUTTONUP, {"activate"}},
      {NIN_SELECT, {"activate"}},
      {NIN_KEYSELECT, {"activate"}},
      {WM_LBUTTONDOWN, {}},
      {WM_MOUSEMOVE, {}},
      {WM_LBUTTONDBLCLK, {}},
      {NIN_BALLOONUSERCLICK, {"note:tap"}},
      {NIN_BALLOONTIMEOUT, {}},
  };
  for (const auto& c : cases) {
    // One tray serves all the cases, so events left from the previous one would spoil the
    // comparison.
    events_.clear();
    EXPECT_EQ(icon_event(c.event), 0);
    EXPECT_EQ(events_, c.want) << "event " << c.event;
  }
}

TEST_F(TrayTest, RightClickAndMenuKeyOpenTheMenuAndAnItemIsChosen) {
  for (UINT event : {WM_RBUTTONUP, WM_CONTEXTMENU}) {
    for (int i = 0; i < static_cast<int>(std::size(kTrayMenu)); ++i) {
      events_.clear();
      // Item i needs i + 1 Downs, as the first only selects item 0. The count is never 0 here,
      // which would send Escape instead.
      const ShownMenu shown = open_menu_and_press(event, i + 1);
      EXPECT_EQ(shown.labels, (std::vector<std::string>{"打开澜栈", "连接", "在手机上使用", "退出"}));
      EXPECT_EQ(events_, std::vector<std::string>{"item:" + std::string(kTrayMenu[i].id)})
          << "event " << event << " item " << i;
    }
  }
}

TEST_F(TrayTest, AMenuClosedWithoutAChoiceDoesNothing) {
  open_menu_and_press(WM_RBUTTONUP, 0);
  EXPECT_TRUE(events_.empty());
}

TEST_F(TrayTest, TheToggleTakesItsLabelAndState) {
  tray_->set_toggle("断开", false);
  ShownMenu shown = open_menu_and_press(WM_RBUTTONUP, 0);
  // The toggle sits at position 1; the full state list below also shows that the other three items
  // stay enabled.
  EXPECT_EQ(shown.labels.at(1), "断开");
  EXPECT_EQ(shown.enabled, (std::vector<bool>{true, false, true, true}));
  tray_->set_toggle("连接", true);
  shown = open_menu_and_press(WM_RBUTTONUP, 0);
  EXPECT_EQ(shown.labels.at(1), "连接");
  EXPECT_EQ(shown.enabled, (std::vector<bool>{true, true, true, true}));
}

TEST_F(TrayTest, ASecondStartAsksTheFirstToShowItsWindow) {
  auto first = claim_single_instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(claim_single_instance(), nullptr);
  // Empties this thread's queue without waiting, so a request that was posted reaches the tray
  // before events_ is compared.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_EQ(events_, std::vector<std::string>{"activate"});
  // Once the first lets go, the next start is the only one again.
  first.reset();
  EXPECT_NE(claim_single_instance(), nullptr);
}

TEST_F(TrayTest, TheTaskbarHoldsTheIconAndItsBalloons) {
  if (!tray_->shown())
    GTEST_SKIP() << "Wine's desktop under the null display driver has no taskbar to hold the icon";
  EXPECT_TRUE(tray_->show_announcement("今晚维护"));
}

// The icon's pixels, top row first, as 0xAARRGGBB.
std::vector<std::uint32_t> icon_pixels(HICON icon, int size) {
  ICONINFO info{};
  // GetIconInfo creates copies of both bitmaps, which the caller must delete. On failure the
  // result is empty, which the caller's size check catches.
  if (!GetIconInfo(icon, &info)) return {};
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = size;
  // A negative height asks for rows from the top down, so row 0 of the buffer is the top of the
  // icon.
  bi.bmiHeader.biHeight = -size;
  bi.bmiHeader.biPlanes = 1;
  // At 32 bits a row needs no padding, so pixel (x, y) is simply px[y * size + x].
  bi.bmiHeader.biBitCount = 32;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(size) * size);
  HDC dc = GetDC(nullptr);
  const int rows = GetDIBits(dc, info.hbmColor, 0, size, px.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // GetDIBits returns the number of rows copied; a partly filled buffer is not passed on as an
  // image.
  if (rows != size) return {};
  return px;
}

// Each image of the program file's icon group is the mark: read at points
// of its 256-unit square that lie clear of every edge at any size.
TEST(ProgramIcon, EveryImageOfTheProgramFileShowsTheMark) {
  for (int size : {16, 24, 32, 48, 64, 256}) {
    SCOPED_TRACE(size);
    HICON icon = load_program_icon(size);
    ASSERT_NE(icon, nullptr) << "no icon " << kProgramIconId << " in the test program";
    const auto px = icon_pixels(icon, size);
    DestroyIcon(icon);
    // Stops before the reads below, which would run past the end of an empty vector.
    ASSERT_EQ(px.size(), static_cast<std::size_t>(size) * size);
    // Scales a point of the 256-unit square to a pixel. The row must be cut to a whole number
    // before it is multiplied by the width: at size 24, (136, 232) gives row 21 and column 12,
    // hence index 21 * 24 + 12 = 516.
    const auto at = [&](int u, int v) { return px[static_cast<std::size_t>(v * size / 256 * size + u * size / 256)]; };
    EXPECT_EQ(at(2, 2) >> 24, 0u) << "the corner outside the rounded tile is clear";
    EXPECT_EQ(at(136, 232), 0xfff4f7ecu) << "the pale tile below the disc";
    EXPECT_EQ(at(168, 140), 0xffc6e38fu) << "the disc's light middle between two spokes";
  }
}

TEST_F(TrayTest, ItsWindowClassCarriesTheProgramIcon) {
  // The class keeps its large and small icons separately and reads as 0 where one is not set, so
  // each is checked.
  EXPECT_NE(GetClassLongPtrW(tray_->window(), GCLP_HICON), 0);
  EXPECT_NE(GetClassLongPtrW(tray_->window(), GCLP_HICONSM), 0);
}

}  // namespace
}  // namespace tovan::shell::win32
