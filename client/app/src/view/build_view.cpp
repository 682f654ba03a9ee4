/*
 * Turns the engine's state into one View and sends it out as JSON. Control runs from push_view to
 * build_view, which calls view_of while the state is locked; view_of fills the View field by
 * field, leaving the larger parts to helpers that read the state and change nothing. The finished
 * View is returned by value, so conversion and sending happen after the lock is gone. Expiry and
 * announcements are judged by the server's time, the showcase by the local clock's UTC day.
 */
#include "tovan/app/view/build_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/view/view_rows.hpp"
#include "tovan/core/showcase_feed.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {

namespace {

StatusLine status_line(const EngineState& s) {
  StatusLine st;
  // This is the wish to be connected, so it can be true while the state below is still Connecting
  // or Retrying.
  st.on = s.connection.wanted_on;
  switch (s.connection.state) {
    case ConnState::Off:
      st.kind = status::Off{};
      st.color = "grey";
      st.title = "未连接";
      st.line = "未连接";
      break;
    case ConnState::Connecting:
      st.kind = status::Connecting{};
      st.color = "grey";
      st.title = "正在连接";
      st.line = s.connection.stage ? std::string(connect_stage_text(*s.connection.stage)) : "请稍候";
      break;
    case ConnState::Connected: {
      st.kind = status::Connected{};
      st.title = "已连接";
      // With no current line the health stays NoData, and the status is then green unless the
      // first test is running.
      const auto& current = s.lines.selector.current();
      HealthCode health = current ? s.lines.monitor.classify_node(*current) : HealthCode::NoData;
      // The first test is asked about before the health, so a poor reading taken during it shows
      // as testing and not as a slow line.
      if (s.finder.progress && s.finder.progress->initial) {
        st.color = "yellow";
        st.line = "正在测速";
      } else if (current && (health == HealthCode::Poor || health == HealthCode::Down)) {
        st.color = "yellow";
        st.line = "线路较慢，正在优化";
      } else {
        st.color = "green";
        st.line = "可以正常使用";
      }
      break;
    }
    case ConnState::Retrying:
      st.kind = status::Retrying{};
      st.color = "yellow";
      st.title = "正在优化线路";
      st.line = "正在切换到更稳定的线路";
      break;
    case ConnState::LockedExpired:
      st.kind = status::Locked{LockReason::Expired};
      st.color = "red";
      st.title = "有效期已结束";
      st.line = "续用后就能继续连接";
      break;
    case ConnState::LockedTraffic:
      st.kind = status::Locked{LockReason::TrafficUsedUp};
      st.color = "red";
      st.title = "用量已用完";
      st.line = "续用后就能继续连接";
      break;
  }
  return st;
}

// The active entry is an index into ids, and one past the end counts as none. The pointer leads
// into the state, so use it only while the state is locked and unchanged.
const std::string* active_id(const EngineState& s) {
  if (!s.saved.active || *s.saved.active >= s.saved.ids.size()) return nullptr;
  return &s.saved.ids[*s.saved.active];
}

std::optional<SubView> sub_view(const EngineState& s, std::int64_t server_now) {
  const std::string* id = active_id(s);
  if (!id) return std::nullopt;
  SubView v;
  v.masked = mask_service_id(*id);
  v.server_now = server_now;
  // Until a fetch has brought usage data the view still appears, with the masked ID and the
  // server's time but no quota filled in.
  if (s.subscription.fetched && s.subscription.fetched->info) fill_quota(v, *s.subscription.fetched->info);
  return v;
}

std::vector<ShowcaseCard> showcase_cards(const std::vector<showcase::Item>& items, const EngineState& s) {
  std::vector<ShowcaseCard> cards;
  cards.reserve(items.size());
  for (const auto& item : items) {
    // The card starts as a "url" card with an empty label; the branches below replace what
    // differs.
    ShowcaseCard card{item.id, item.name, item.tagline, item.tags, std::nullopt, "url", ""};
    if (auto it = s.content.showcase_icons.find(item.id); it != s.content.showcase_icons.end()) card.icon = it->second;
    if (const auto* url = std::get_if<showcase::Url>(&item.action)) {
      card.label = url->label;
    } else if (const auto* contact = std::get_if<showcase::Contact>(&item.action)) {
      card.action = "contact";
      card.label = contact->label;
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

// There is a link view only while connected with a current line; any other state gives none, even
// if old measurements remain.
std::optional<LinkView> link_view(const EngineState& s) {
  const auto& current = s.lines.selector.current();
  if (s.connection.state != ConnState::Connected || !current) return std::nullopt;
  LinkView link;
  link.delay = s.lines.monitor.probe_stats(*current).median_ms;
  // Without a median from the monitor, the selector's last good latency stands in, so a delay can
  // show before the monitor has one.
  if (!link.delay) link.delay = s.lines.selector.last_ok_latency(*current);
  // The second argument tells the grading whether the monitor has data on this line, since the
  // delay alone may be the selector's fallback.
  link.grade = grade_of(link.delay, s.lines.monitor.classify_node(*current) != HealthCode::NoData);
  link.grade_label = std::string(grade_label(link.grade));
  if (s.finder.tested_at) link.tested_at = unix_secs(*s.finder.tested_at);
  if (s.finder.progress) {
    link.probing = ProbeProgress{probe_percent(*s.finder.progress), s.finder.progress->initial,
                                 s.finder.progress->manual};
  }
  if (s.finder.outcome) {
    link.outcome = ProbeOutcome{std::string(probe_outcome_name(s.finder.outcome->kind)), unix_millis(s.finder.outcome->at)};
  }
  return link;
}

std::int64_t unix_millis(const platform::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 rather than a negative time.
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace

// The scan counts for 70 points and the finalists for 30. With 10 of 10 scanned and 1 of 3
// finalists done the result is 70 + 10 = 80. A scan total of 0 counts as a finished scan, a
// finalist total of 0 as none done yet.
std::uint8_t probe_percent(const ProbeProgressState& p) {
  double scan = p.scan_total == 0 ? 70.0 : 70.0 * p.scan_done / p.scan_total;
  double finals = p.finalists_total == 0 ? 0.0 : 30.0 * p.finalists_done / p.finalists_total;
  // The clamp keeps the later cast to eight bits in range. The result then stops at 99, so even a
  // run with all its work done does not read 100 while its progress still exists.
  double pct = std::clamp(std::round(scan + finals), 0.0, 255.0);
  return static_cast<std::uint8_t>(std::min(pct, 99.0));
}

View view_of(const EngineState& s, const ViewContext& ctx) {
  const Persist& p = s.settings;
  // The showcase's day is the UTC day, as the showcase fetch and commands count it.
  const std::int64_t today = showcase::day_number(unix_now_secs(ctx.clock));
  const std::int64_t service_now = server_now_secs(s, ctx.clock);
  View v;
  v.status = status_line(s);
  v.sub = sub_view(s, service_now);
  v.saved = saved_rows(s, ctx.clock);
  v.contacts = ctx.feeds.contacts(p.contacts);

  // The rows and the top announcement both come from this one list, so the top one is picked from
  // what is shown as active.
  auto active = ctx.feeds.active_announcements(p.announcements, service_now);
  v.announcements = announcement_rows(active, s);
  v.announce_top = ctx.feeds.top_announcement(active);
  v.announcements_expired = expired_announcement_rows(ctx.feeds.expired_announcements(p.announcements, service_now));

  const bool connected = s.connection.state == ConnState::Connected;
  v.core_failed = s.connection.retries_halted;
  v.proxy_taken = s.proxy_guard.taken && connected;
  if (const auto& err = s.connection.last_error)
    v.last_error = ErrorView{std::string(conn_failure_code(err->kind)), std::string(conn_failure_text(err->kind)),
                             unix_secs(err->at)};
  // Being offline is reported only during an attempt to connect; in other states the flag is
  // dropped.
  v.offline = s.connection.offline && (s.connection.state == ConnState::Connecting || s.connection.state == ConnState::Retrying);
  // One or two failed refreshes stay unreported; the third in the counter marks the data stale,
  // and only while connected.
  v.sub_stale = s.subscription.refresh_failures >= 3 && connected;
  v.showcase = showcase_cards(ctx.feeds.showcase_on_day(p.showcase, today), s);
  // A saved ID counts as having passed the welcome. The last two flags depend on the guide
  // version: 1 sets both, 2 sets only the second, 3 sets neither.
  v.onboarding = OnboardingView{p.onboarding.welcome_done || !s.saved.ids.empty(), p.onboarding.tips_seen,
                                p.onboarding.guide_version < 2, p.onboarding.guide_version < 3};
  v.notice = s.connection.notice;
  v.consent_needed = p.accepted_rules_version == 0;
  v.needs_setup = s.helper == HelperState::NotInstalled;
  v.helper = std::string(helper_state_name(s.helper));
  v.broken = s.helper == HelperState::Broken;
  v.autostart = ctx.autostart;
  v.link = link_view(s);
  if (connected && s.connection.connected_since) {
    // The start is worked out backwards from the monotonic clock: at wall time 1,000,000 ms with
    // 60,000 ms elapsed it is 940,000. If the wall clock is changed during the connection, the
    // start moves with it and the shown duration stays right.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.monotonic() - *s.connection.connected_since);
    v.connected_since_ms = unix_millis(ctx.clock) - elapsed.count();
  }
  v.rules = RulesView{rule_rows(p.custom_rules), !p.rules_global, p.block_ads, p.geo_ok_at};
  v.update.phase = update_phase_name(s.update.phase);
  v.update.percent = s.update.percent;
  v.update.current = std::string(kAppVersion);
  if (s.update.pending) v.update.version = s.update.pending->version;
  // This follows the line finder's progress, not the update's own phase.
  v.update.busy = s.finder.progress.has_value();
  v.update.error = s.update.error;
  return v;
}

asio::awaitable<View> build_view(Engine& e, const ViewFeeds& feeds) {
  co_return co_await e.state.with([&](EngineState& s) {
    // The autostart port answers from memory: nothing is read under the lock.
    ViewContext ctx{e.ports.clock, feeds, e.ports.autostart.is_autostart_enabled()};
    return view_of(s, ctx);
  });
}

// Engine and feeds are held by reference across the wait, so both must outlive this coroutine.
asio::awaitable<void> push_view(Engine& e, const ViewFeeds& feeds) {
  View v = co_await build_view(e, feeds);
  e.ports.app.emit("view", view_to_json(v));
}

}  // namespace tovan::app
