#pragma once
// The fixed mixed port belongs to one whole-machine test at a time on this
// machine, across test programs, build trees and checkouts: ctest's resource
// lock orders the tests of one run only, and two runs side by side would put
// two fake cores on the same port. Held through a lock on one file, which
// the system drops when the holder ends, however it ends; within one
// process the holders share it, so a test may take it before the world it
// builds takes it again.

#include <chrono>

namespace tovan::testing {

class MixedPortLock {
 public:
  // Waits for the lock; throws std::runtime_error when it cannot be had
  // within `patience`.
  explicit MixedPortLock(std::chrono::seconds patience = std::chrono::minutes(15));
  ~MixedPortLock();
  MixedPortLock(const MixedPortLock&) = delete;
  MixedPortLock& operator=(const MixedPortLock&) = delete;
};

}  // namespace tovan::testing
