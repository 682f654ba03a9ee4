// The mixed port's turn between test runs: another process (flock(1), as
// the window test takes its turn) finds it taken while any holder in this
// process keeps it, and free once the last one lets go, even when a child
// started meanwhile lives on, as the helper service does.

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mixed_port_lock.hpp"
#include "tovan/platform/file_lock.hpp"

namespace tovan::testing {
namespace {

// Whether another process could take the turn at once.
bool free_for_another_process() {
#ifdef _WIN32
  // A Windows lock belongs to the handle that took it: a handle of its own
  // meets it as another process would.
  return platform::FileLock::try_acquire(TOVAN_MIXED_PORT_LOCK, platform::LockKind::Exclusive, 0644).has_value();
#else
  const int status = std::system("flock -n " TOVAN_MIXED_PORT_LOCK " true");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// Starts a child that lives two seconds and is handed every handle this
// process lets its children have.
bool start_sleeping_child() {
#ifdef _WIN32
  std::wstring line = L"\"" + std::filesystem::path(TOVAN_TEST_CHILD).wstring() + L"\" sleep 2";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
#else
  return std::system("sleep 2 </dev/null >/dev/null 2>&1 &") == 0;
#endif
}

TEST(MixedPortLock, HeldUntilTheLastHolderInTheProcessLetsGo) {
  std::optional<MixedPortLock> outer;
  outer.emplace();
  {
    MixedPortLock inner;  // a world built by a test that holds the turn
    EXPECT_FALSE(free_for_another_process());
  }
  EXPECT_FALSE(free_for_another_process());
  outer.reset();
  EXPECT_TRUE(free_for_another_process());
}

TEST(MixedPortLock, AChildStartedMeanwhileDoesNotKeepIt) {
  std::optional<MixedPortLock> turn;
  turn.emplace();
  ASSERT_TRUE(start_sleeping_child());
  turn.reset();
  EXPECT_TRUE(free_for_another_process());
}

}  // namespace
}  // namespace tovan::testing
