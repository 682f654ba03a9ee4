#pragma once
// Live re-application of the user's rules to a running core, and the rows
// through which the view shows the rules.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/core/view.hpp"

namespace tovan::app {

inline constexpr std::string_view kRulesAfterReconnect = "规则已保存，重新连接后生效";

struct RuleOptions {
  bool cn_direct = true;
  bool block_ads = false;
  std::optional<std::string> mirror;
  bool operator==(const RuleOptions&) const = default;
};

// The service's update mirror on its control host.
std::string update_mirror_base();
RuleOptions core_rule_options(const Persist& p);

// Generates the configuration again from the saved rules and has the running
// core reload it; with no core running only pushes a view. A refused reload
// leaves the notice that the rules apply after a reconnect.
asio::awaitable<void> apply_rules_live(Engine& e);

class LiveRules : public RulesSteps {
 public:
  asio::awaitable<void> apply_rules_live(Engine& e) override;
};

std::vector<RuleRow> rule_rows(const std::vector<CustomRule>& rules);

}  // namespace tovan::app
