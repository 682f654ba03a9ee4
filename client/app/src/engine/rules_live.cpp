/*
 * Turns the stored rule settings into core options, reloads a running core with them and lists the
 * custom rules for display. A reload builds the whole configuration from the running connection,
 * the current line and the settings, then sends it from the blocking pool. If the core does not
 * take it, the user is shown a notice that the rules apply after reconnecting.
 */
#include "tovan/app/engine/rules_live.hpp"

#include "tovan/core/update.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/core/endpoints.hpp"

namespace tovan::app {

std::string update_mirror_base() { return update::default_mirror_base(); }

RuleOptions core_rule_options(const Persist& p) {
  RuleOptions o;
  // The setting has the opposite sense: rules_global true gives cn_direct false.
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
    // With no running core there is nothing to reload. The settings are read again whenever
    // options are built, so only the view is pushed.
    if (!s.connection.controller || !s.connection.running) return std::nullopt;
    const RuleOptions o = core_rule_options(s.settings);
    return Reload{s.connection.controller, build_mihomo_config(*s.connection.running, s.lines.selector.current(), s.settings.custom_rules,
                                                    o.cn_direct, o.block_ads, o.mirror)};
  });
  if (!reload) {
    co_await emit_view(e);
    co_return;
  }
  bool applied = false;
  try {
    // Client and text are moved into the closure, which then owns them while it runs on the
    // blocking pool; reload must not be used after this.
    auto send = [client = std::move(reload->client), config = std::move(reload->config)] {
      return client->replace_config(config).has_value();
    };
    applied = co_await runtime::run_blocking(e.ports.blocking, send);
  } catch (const std::exception& ex) {
    log_error(e, "rules reload", ex.what());
  }
  // Covers a refusal and an exception alike, since applied stays false in both cases.
  if (!applied)
    co_await e.state.with([](EngineState& s) { s.connection.show_notice(std::string(kRulesAfterReconnect)); });
  co_await emit_view(e);
}

std::vector<RuleRow> rule_rows(const std::vector<CustomRule>& rules) {
  std::vector<RuleRow> rows;
  rows.reserve(rules.size());
  // Disabled rules get a row too, so the index in a row is the rule's position in the full list
  // and can be used to find it again.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const bool domain = std::holds_alternative<matcher::Domain>(r.matcher);
    std::string value = std::visit([](const auto& m) { return m.value; }, r.matcher);
    rows.push_back(RuleRow{i, std::move(value), domain ? "domain" : "ip", r.action,
                           std::string(action_label(r.action)), r.enabled});
  }
  return rows;
}

// The app:: prefix reaches the free function; without it the method would call itself.
asio::awaitable<void> LiveRules::apply_rules_live(Engine& e) { return app::apply_rules_live(e); }

}  // namespace tovan::app
