#pragma once
// Task boundaries and busy marks.
//
// A feature's busy mark in the engine state ("a refresh runs", "a report is
// in flight"). The task sets the mark under the state lock and then holds a
// BusyGuard for it. Its normal way out clears the mark in its last state step
// (`release`); any other way out (an exception, a cancelled wait) leaves the
// guard armed and its destructor clears the mark, so one failure never stops
// the feature for good.

#include <string_view>

#include <asio/awaitable.hpp>

namespace tovan::app {

// A task boundary: runs `body`; an exception escaping it is reported on the
// crash path under the task's name (a "PANIC" line and the crash marker) and
// absorbed, so the caller goes on. True when the body finished. A body that
// ends because its task was cancelled is not reported.
asio::awaitable<bool> run_task(std::string_view name, asio::awaitable<void> body);

class Engine;
struct EngineState;

class BusyGuard {
 public:
  using Clear = void (*)(EngineState&);

  // Owns the mark that `clear` resets; the caller has just set it.
  BusyGuard(Engine& e, Clear clear) noexcept : e_(&e), clear_(clear) {}
  BusyGuard(BusyGuard&& o) noexcept : e_(o.e_), clear_(o.clear_) { o.clear_ = nullptr; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  BusyGuard& operator=(BusyGuard&&) = delete;
  ~BusyGuard();

  // Clears the mark; called under the state lock. Idempotent.
  void release(EngineState& s) noexcept {
    if (clear_ != nullptr) clear_(s);
    clear_ = nullptr;
  }
  // Clears the mark under the state lock.
  asio::awaitable<void> release();
  bool armed() const { return clear_ != nullptr; }

 private:
  Engine* e_;
  Clear clear_;
};

}  // namespace tovan::app
