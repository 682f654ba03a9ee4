#pragma once
// Keeping a connection healthy without the user: the supervisor pass (dead
// core, stalled path, changed network, used-up subscription, a system proxy
// taken over by another program, due probes, refreshes and retries).

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kSavedReloadGap{30};
inline constexpr std::chrono::seconds kLockedRefreshInterval{1800};
inline constexpr std::chrono::seconds kTrafficCheckGap{20};
inline constexpr std::chrono::seconds kProxyGuardGap{60};
inline constexpr std::chrono::minutes kProxyGiveUp{10};
inline constexpr std::chrono::minutes kDeathWindowClear{10};

// One supervisor pass; the start-up task runs one every 5 s.
asio::awaitable<void> supervise(Engine& e);

class SupervisorPass : public SupervisorSteps {
 public:
  asio::awaitable<void> supervise(Engine& e) override;
};

// The present network's fingerprint, "unknown" when it cannot be read.
asio::awaitable<std::string> current_fingerprint(Engine& e);

}  // namespace tovan::app
