// The hidden power-events window: the messages Windows sends it reach the
// handler on the window's thread and the handler's answer goes back.
#ifdef _WIN32

#include <windows.h>
#include <wtsapi32.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/own_window.hpp"
#include "tovan/platform/power_events.hpp"

namespace tovan::platform {
namespace {

// Runs the window power source on a thread of its own and sends messages to its window from the
// test thread, checking what the handler got and what came back. SetUp waits until the window
// exists, so a test can send at once; TearDown stops the source and then joins, so the handler is
// done before the members it captures go away. SendMessageW returns only after the window's thread
// has answered, so a test can look at the recorded messages straight after a send.
class PowerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = make_window_power_source();
    thread_ = std::thread([this] {
      run_thread_ = GetCurrentThreadId();
      ran_ = source_->run([this](const PowerMessage& m) {
        std::lock_guard lock(mu_);
        seen_.push_back(m);
        thread_seen_ = GetCurrentThreadId();
        // The answer is built from both fields, so a lost or swapped one shows: WM_ENDSESSION is
        // 22, which gives 2201 with TRUE and 2200 with FALSE.
        return static_cast<std::intptr_t>(m.message * 100 + m.wparam);
      });
    });
    hwnd_ = testing::wait_for_own_window(L"MorvekPowerEvents");
    ASSERT_NE(hwnd_, nullptr) << "the window never appeared";
  }
  void TearDown() override {
    source_->stop();
    thread_.join();
  }

  std::vector<PowerMessage> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::unique_ptr<PowerEventSource> source_;
  std::thread thread_;
  tl::expected<void, std::string> ran_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::vector<PowerMessage> seen_;
  DWORD thread_seen_ = 0;
  DWORD run_thread_ = 0;
};

TEST_F(PowerWindow, HandsEachSystemMessageToTheHandlerAndReturnsItsAnswer) {
  const PowerMessage cases[] = {
      {WM_POWERBROADCAST, PBT_APMSUSPEND},       {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC}, {WM_QUERYENDSESSION, 0},
      {WM_ENDSESSION, TRUE},                     {WM_ENDSESSION, FALSE},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK},  {WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON},
  };
  for (const auto& c : cases) {
    const LRESULT answer = SendMessageW(hwnd_, c.message, c.wparam, 0);
    EXPECT_EQ(answer, static_cast<LRESULT>(c.message * 100 + c.wparam)) << c.message << " " << c.wparam;
  }
  EXPECT_EQ(seen(), std::vector<PowerMessage>(std::begin(cases), std::end(cases)));
  // Holds the thread of the latest handler call; that call ended before the last send returned.
  EXPECT_EQ(thread_seen_, run_thread_);
}

TEST_F(PowerWindow, OtherMessagesNeverReachTheHandler) {
  EXPECT_EQ(SendMessageW(hwnd_, WM_USER + 7, 1, 2), 0);
  EXPECT_EQ(SendMessageW(hwnd_, WM_TIMECHANGE, 0, 0), 0);
  EXPECT_TRUE(seen().empty());
}

TEST_F(PowerWindow, HearsTheBroadcastsThatTopLevelWindowsGet) {
  DWORD_PTR answer = 0;
  // Every top-level window on the desktop is asked in turn and each may use the full five seconds;
  // hung ones are passed over.
  ASSERT_NE(SendMessageTimeoutW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0,
                                SMTO_ABORTIFHUNG, 5000, &answer),
            0);
  EXPECT_EQ(seen(), (std::vector<PowerMessage>{{WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC}}));
}

TEST_F(PowerWindow, StopEndsTheLoopAndTakesTheWindowAway) {
  source_->stop();
  thread_.join();
  EXPECT_TRUE(ran_.has_value());
  EXPECT_EQ(testing::own_window(L"MorvekPowerEvents"), nullptr);
  // Joining a thread that is not joinable throws, and TearDown joins whatever is here.
  thread_ = std::thread([] {});  // for TearDown
}

TEST(PowerWindowSource, StoppedBeforeRunReturnsAtOnceWithoutAWindow) {
  auto source = make_window_power_source();
  // The stop must be remembered: run() is called on the test's own thread, so a forgotten stop
  // would hang the test.
  source->stop();
  bool called = false;
  auto ran = source->run([&](const PowerMessage&) {
    called = true;
    return std::intptr_t{0};
  });
  EXPECT_TRUE(ran.has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(testing::own_window(L"MorvekPowerEvents"), nullptr);
}

}  // namespace
}  // namespace tovan::platform

#endif
