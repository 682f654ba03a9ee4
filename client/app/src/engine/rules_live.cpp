#include "tovan/app/engine/rules_live.hpp"

#include "tovan/core/update.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {

std::string update_mirror_base() { return update::default_mirror_base(); }

RuleOptions core_rule_options(const Persist& p) {
  RuleOptions o;
  o.cn_direct = !p.rules_global;
  o.block_ads = p.block_ads;
  if (p.rules_mirror) o.mirror = fmt::format("{}/rules", update_mirror_base());
  return o;
}

asio::awaitable<void> apply_rules_live(Engine& e) {
  struct Reload {
    ControllerClientPtr client;
    std::string config;
  };
  // The text is generated under the lock, so each reload carries the rules
  // as they were when it was made; the request itself goes without it.
  std::optional<Reload> reload = co_await e.state.with([](EngineState& s) -> std::optional<Reload> {
    if (!s.controller || !s.running) return std::nullopt;
    const RuleOptions o = core_rule_options(s.settings);
    return Reload{s.controller, build_mihomo_config(*s.running, s.selector.current(), s.settings.custom_rules,
                                                    o.cn_direct, o.block_ads, o.mirror)};
  });
  if (!reload) {
    co_await emit_view(e);
    co_return;
  }
  bool applied = false;
  try {
    auto send = [client = std::move(reload->client), config = std::move(reload->config)] {
      return client->replace_config(config).has_value();
    };
    applied = co_await runtime::run_blocking(e.ports.blocking, send);
  } catch (const std::exception& ex) {
    log_error(e, "rules reload", ex.what());
  }
  if (!applied)
    co_await e.state.with([](EngineState& s) { s.notice = std::string(kRulesAfterReconnect); });
  co_await emit_view(e);
}

std::vector<RuleRow> rule_rows(const std::vector<CustomRule>& rules) {
  std::vector<RuleRow> rows;
  rows.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const bool domain = std::holds_alternative<matcher::Domain>(r.matcher);
    std::string value = std::visit([](const auto& m) { return m.value; }, r.matcher);
    rows.push_back(RuleRow{i, std::move(value), domain ? "domain" : "ip", r.action,
                           std::string(action_label(r.action)), r.enabled});
  }
  return rows;
}

namespace {

AnnouncementRow announcement_row(const announcements::Item& item, bool unread) {
  return AnnouncementRow{item.id, item.date, item.text, item.level, item.url.has_value(), unread};
}

}  // namespace

std::vector<AnnouncementRow> announcement_rows(const std::vector<announcements::Item>& items, const EngineState& s) {
  const auto& read = s.settings.announce_read_ids;
  std::vector<AnnouncementRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items)
    rows.push_back(announcement_row(item, std::find(read.begin(), read.end(), item.id) == read.end()));
  return rows;
}

std::vector<AnnouncementRow> expired_announcement_rows(const std::vector<announcements::Item>& items) {
  std::vector<AnnouncementRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items) rows.push_back(announcement_row(item, false));
  return rows;
}

namespace {

void judge(SavedRow& row, const SavedSummary& summary, std::int64_t local_now) {
  row.status = "ok";
  if (!summary.info) return;
  const UserInfo& info = *summary.info;
  fill_quota(row, info);
  // A local clock set back after the fetch counts as no time passed.
  const std::int64_t service_now = summary.server_now + std::max<std::int64_t>(0, local_now - summary.fetched_unix);
  row.status = subscription_status(info, service_now);
}

}  // namespace

std::string subscription_status(const UserInfo& info, std::int64_t service_now) {
  const Quota q = quota_of(info);
  if (q.total && q.used >= *q.total) return "traffic_used_up";
  if (!q.expire_unknown && info.expire > 0 && info.expire <= service_now) return "expired";
  return "ok";
}

std::vector<SavedRow> saved_rows(const EngineState& s, const platform::Clock& clock) {
  const std::int64_t local_now = unix_now_secs(clock);
  std::vector<SavedRow> rows;
  rows.reserve(s.ids.size());
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    SavedRow row;
    row.index = i;
    row.masked = mask_service_id(s.ids[i]);
    row.active = s.active && *s.active == i;
    if (auto it = s.saved_summaries.find(sha256_hex(s.ids[i])); it != s.saved_summaries.end())
      judge(row, it->second, local_now);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tovan::app
