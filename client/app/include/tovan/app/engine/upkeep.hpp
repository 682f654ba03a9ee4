#pragma once
// Small steps that keep the state consistent around the big flows: reading
// the saved IDs again, forgetting the lines of a subscription, recording the
// line in use, saving the line history now and then, and the refresh tasks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kHistorySaveGap{300};
inline constexpr std::chrono::seconds kFreshNodeListAge{600};

// Reads the credential store again (without the state lock); true when it
// read. No view is pushed.
asio::awaitable<bool> reload_saved_ids(Engine& e);
// Forgets everything learned about the lines of the active subscription.
asio::awaitable<void> reset_line_state(Engine& e);
// Forgets how the running core's lines fared (scores, traffic check) and
// any retry due: a stop and a new node list both start these afresh. The
// caller holds the state lock.
void forget_line_measures(EngineState& s);
// Makes `line` the current one in the selector and the monitor; a switch
// time records a switch (the caller holds the state lock).
void select_line(EngineState& s, const platform::Clock& clock, const std::string& line,
                 std::optional<std::uint64_t> switch_ms);
// Writes history.json at most once every 300 s.
asio::awaitable<void> save_history_throttled(Engine& e);
// After a connect: refreshes the node list unless it is fresh, then runs one
// optimisation pass while the same connection is still up.
asio::awaitable<void> post_connect_refresh(Engine& e, FinderMode mode);
asio::awaitable<void> subscription_refresh_task(Engine& e);

}  // namespace tovan::app
