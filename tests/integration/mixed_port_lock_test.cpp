// The mixed port's turn between test runs: another process (flock(1), as
// the window test takes its turn) finds it taken while any holder in this
// process keeps it, and free once the last one lets go, even when a child
// started meanwhile lives on, as the helper service does.

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mixed_port_lock.hpp"

namespace tovan::testing {
namespace {

// Whether another process could take the turn at once.
bool free_for_another_process() {
  const int status = std::system("flock -n " TOVAN_MIXED_PORT_LOCK " true");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  ASSERT_EQ(std::system("sleep 2 </dev/null >/dev/null 2>&1 &"), 0);
  turn.reset();
  EXPECT_TRUE(free_for_another_process());
}

}  // namespace
}  // namespace tovan::testing
