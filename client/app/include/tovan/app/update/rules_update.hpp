#pragma once
// The daily refresh of the core's six rule sets: once the connection has
// held for three minutes, probe whether the service's mirror serves the rule
// sets, follow the answer in the stored choice and the running
// configuration, then have the core update each rule provider.

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kRulesMinConnected{180};
inline constexpr std::int64_t kRulesSuccessInterval = 86'400;
inline constexpr std::int64_t kRulesClockSkew = 3'600;
inline constexpr std::int64_t kRulesAttemptSpacing = 7'200;
inline constexpr std::chrono::milliseconds kRulesProbeConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kRulesProbeTimeout{15'000};

// Neither a recent success nor a recent attempt; stamps from a clock that
// was set back count as none.
bool rules_update_due(const Persist& p, std::int64_t now_unix);

// Whether the mirror serves `url`: a 200 or 206 whose first bytes are a
// zstd frame. Only the first chunk is read. Blocking.
bool probe_rule_mirror(HttpClientFactory& http, const std::string& url, bool direct, std::uint16_t port);

// One pass; nearly always ends at the gate. Logs "rules_update <code>".
asio::awaitable<void> rules_update_task(Engine& e);

}  // namespace tovan::app
