#pragma once
// Keeping a connection healthy without the user: the supervisor pass (dead
// core, stalled path, changed network, used-up subscription, a system proxy
// taken over by another program, due probes, refreshes and retries), the
// subscription refresh, the helper watchdog and the resume after sleep.
//
// wire_supervision fills the engine steps these and the line tasks provide.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kSavedReloadGap{30};
inline constexpr std::chrono::seconds kLockedRefreshInterval{1800};
inline constexpr std::chrono::seconds kTrafficCheckGap{20};
inline constexpr std::chrono::seconds kProxyGuardGap{60};
inline constexpr std::uint64_t kProxyGiveUpMs = 600000;
inline constexpr std::uint64_t kDeathWindowClearMs = 600000;
inline constexpr std::chrono::seconds kRefreshRetryDelay{120};
inline constexpr std::chrono::seconds kHelperWatchPause{4};
inline constexpr std::chrono::seconds kResumeRecheckAge{1800};

void wire_supervision(Engine& e);

// One supervisor pass; the start-up task runs one every 5 s.
asio::awaitable<void> supervise(Engine& e);

// Fetches the active subscription again and applies it. False only when the
// service rejected the active ID (that has then been handled).
asio::awaitable<bool> refresh_subscription(Engine& e);

// Never returns: every 4 s, ensure_helper_and_connect.
asio::awaitable<void> helper_watchdog(Engine& e);

// After the machine woke up.
asio::awaitable<void> on_resume(Engine& e);
// on_resume holding the engine alive (a resume handler for the power events).
asio::awaitable<void> on_resume_task(std::shared_ptr<Engine> e);
// Starts on_resume detached; returns at once.
void spawn_on_resume(Engine& e);

}  // namespace tovan::app
