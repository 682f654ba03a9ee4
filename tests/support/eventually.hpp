#pragma once
// Waiting on something another process or thread does: the condition is
// polled until it holds or a generous deadline passes, so a slow machine
// (two cores, sanitizers) takes longer but does not fail.

#include <chrono>
#include <thread>

namespace tovan::testing {

inline constexpr std::chrono::seconds kEventuallyDeadline{30};

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds deadline = kEventuallyDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovan::testing
