#include "tovan/app/engine/task.hpp"

#include <exception>
#include <memory>
#include <source_location>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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
