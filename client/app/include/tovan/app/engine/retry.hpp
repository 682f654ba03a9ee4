#pragma once
// Core-death limiter, automatic retries with back-off, waiting for the
// helper, and the quick line pick. Callers must not hold the state lock;
// only ensure_helper_and_connect takes the operation lock itself.

#include <chrono>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::uint64_t kCoreDeathWindowMs = 300000;
inline constexpr std::chrono::milliseconds kHelperPollPause{700};
inline constexpr std::chrono::milliseconds kHelperWaitConnect{15000};
inline constexpr std::chrono::milliseconds kHelperWaitEnsure{5000};

// Notes a core death; at the third within five minutes stops the core,
// halts automatic retries, sets `off` and answers true.
asio::awaitable<bool> on_core_died(Engine& e);
// Checks the local network, records why, schedules the next retry after the
// present back-off (2, 4, ... 60 s) and sets `retrying`.
asio::awaitable<void> schedule_retry(Engine& e);
// Polls the helper every 700 ms (starting a stopped service once) until it
// is ready, missing or broken, or `deadline` has passed; the last state seen.
asio::awaitable<HelperState> wait_helper_ready(Engine& e, std::chrono::milliseconds deadline);
// When the helper was not ready: asks again and connects once it is, when
// the user wants the connection and a usable service ID is active.
asio::awaitable<void> ensure_helper_and_connect(Engine& e);
// Selects the last working line (or the first) in the running core.
asio::awaitable<bool> quick_pick(Engine& e);

}  // namespace tovan::app
