#pragma once
// Watching the line in use between finder rounds. The watchdog pass probes
// the current line, probes a few others when it looks poor or a recheck is
// due, and stays, switches, or searches for a working line. The immediate
// check probes the current line once and searches at once unless the probe
// answered and traffic flows.
//
// Callers hold no engine lock; the watchdog only tries the operation lock.

// A standard header before asio: asio chooses between aligned_alloc and
// operator new for its recycled coroutine frames from the standard library's
// configuration, and a file that chose otherwise frees other files' frames
// with the wrong function.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::size_t kWatchCandidates = 3;

asio::awaitable<void> line_watchdog(Engine& e, bool recheck);
asio::awaitable<void> check_line_now(Engine& e);

}  // namespace tovan::app
