#pragma once
// Runs a blocking function on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result. An exception thrown by the
// function is rethrown at the co_await.
//
// GCC 12 destroys some temporaries of a co_await expression twice, so
// callers name the function object before awaiting, and so does this.

#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tovan::app {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  auto spawned = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace tovan::app
