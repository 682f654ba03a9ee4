#pragma once
// Runs one awaitable to its end on an io_context, moving virtual time only
// while everything sleeps, so retries and pauses take no real time.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tovan/platform/fake_clock.hpp"

namespace tovan::testing {

template <class T>
T run_virtual(asio::io_context& io, platform::VirtualTime& vt, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) failure = e;
    else out = std::move(v);
  });
  io.restart();
  io.poll();
  while (!out && !failure) {
    platform::Clock::Monotonic next;
    if (!vt.next_deadline(next)) throw std::logic_error("the task waits on nothing");
    vt.advance(io, std::chrono::duration_cast<std::chrono::milliseconds>(next - vt.monotonic()));
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace tovan::testing
