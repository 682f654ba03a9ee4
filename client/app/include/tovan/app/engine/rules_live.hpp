#pragma once
// Live re-application of the user's rules to a running core, and the rows
// through which the view shows rules, saved service IDs and announcements.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/core/announcement_item.hpp"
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

std::vector<RuleRow> rule_rows(const std::vector<CustomRule>& rules);
// `unread` compares the ids with the read list of the settings.
std::vector<AnnouncementRow> announcement_rows(const std::vector<announcements::Item>& items, const EngineState& s);
std::vector<AnnouncementRow> expired_announcement_rows(const std::vector<announcements::Item>& items);
// One row per saved ID, in list order; the status is judged on the service's
// clock as of that ID's last fetch.
std::vector<SavedRow> saved_rows(const EngineState& s, const platform::Clock& clock);
// "traffic_used_up", "expired" or "ok": a saved row's status and a preview's.
std::string subscription_status(const UserInfo& info, std::int64_t service_now);

}  // namespace tovan::app
