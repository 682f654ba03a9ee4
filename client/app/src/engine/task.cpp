#include "tovan/app/engine/task.hpp"

#include <exception>
#include <memory>
#include <source_location>
#include <string>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/platform/crash.hpp"

namespace tovan::app {

asio::awaitable<bool> run_task(std::string_view name, asio::awaitable<void> body) {
  const std::string task(name);
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return true;
  // A task the program's end cancelled did not fail: what it threw on its
  // way out (operation_aborted or what a caller made of it) is no panic.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return false;
  platform::PanicInfo info = platform::describe_exception(error, std::source_location::current());
  info.message = info.message.empty() ? task : task + ": " + info.message;
  platform::report_panic(info);
  co_return false;
}

asio::awaitable<void> BusyGuard::release() {
  if (clear_ == nullptr) co_return;
  co_await e_->state.with([this](EngineState& s) { release(s); });
}

BusyGuard::~BusyGuard() {
  if (clear_ == nullptr) return;
  const Clear clear = clear_;
  if (e_->state.try_with(clear)) return;
  // The state lock is held right now: clear the mark as soon as it is free.
  std::weak_ptr<Engine> weak = e_->weak_from_this();
  asio::co_spawn(
      e_->executor,
      [weak, clear]() -> asio::awaitable<void> {
        if (std::shared_ptr<Engine> self = weak.lock()) co_await self->state.with(clear);
      },
      asio::detached);
}

}  // namespace tovan::app
