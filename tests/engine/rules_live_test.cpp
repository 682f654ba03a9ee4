/*
 * Checks what a rule change does to a running core, and how rules, announcements and saved
 * services become rows for the page. The reload tests put a fake controller and the running
 * options into the engine state, run apply_rules_live, then read back the controller's calls, the
 * notice and the number of views pushed. The row tests build their input by hand and compare the
 * rows that come out. Each engine test builds a world of its own, so its counts start from zero.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/view/view_rows.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using Error = ControllerError;

// Serves both as the running options in the state and as input to the expected config, so the two
// sides of the comparison start from the same values.
const CoreOptions kRun{"127.0.0.1:41001", "secret", std::nullopt, 17890, true};

TEST(ApplyRulesLive, WithoutACoreOnlyPushesAView) {
  EngineWorld w;
  auto e = w.build();
  // The state holds neither a controller nor running options here, so the pushed view is the one
  // visible effect.
  w.rt.run(apply_rules_live(*e));
  EXPECT_EQ(w.views, 1);
  EXPECT_TRUE(w.controllers.client->calls().empty());
}

// One answer of the fake controller: an empty failure lets the reload succeed, and notice says
// whether the user must then be told to reconnect.
struct ReloadCase {
  std::optional<Error> failure;
  bool notice;
};

TEST(ApplyRulesLive, ReloadsTheRunningCoreAndSaysSoWhenRefused) {
  const ReloadCase cases[] = {
      {std::nullopt, false},
      {Error{Error::Kind::Status, 400, "bad config"}, true},
      {Error{Error::Kind::Timeout, 0, "timed out"}, true},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    auto client = w.controllers.client;
    // Armed before the reload, because the failure applies to a replace_config call still to come.
    if (c.failure) client->fail_next("replace_config", 1, *c.failure);
    w.rt.run(e->state.with([&](EngineState& s) {
      s.connection.controller = client;
      s.connection.running = kRun;
      // The node, the custom rule and ad blocking are all set away from their defaults, so a
      // setting lost on the way to the core changes the config text and fails the comparison.
      s.lines.selector.set_current_node("t-aaaaaaaaaa", std::nullopt);
      s.settings.custom_rules.push_back(CustomRule{matcher::Domain{"example.com"}, Action::Reject, true});
      s.settings.block_ads = true;
    }));
    w.rt.run(apply_rules_live(*e));
    const auto s = w.state(*e);
    // The real builder makes the expected text, so this checks which inputs reach it and not how
    // the config is written.
    const std::string expected =
        build_mihomo_config(kRun, std::string("t-aaaaaaaaaa"), s.settings.custom_rules, true, true, std::nullopt);
    // One call in the failing cases too: a refused or timed-out reload is not sent again. The
    // assertion also guards the index below.
    ASSERT_EQ(client->calls().size(), 1u);
    EXPECT_EQ(client->calls()[0], "PUT /configs?force=false " + expected);
    EXPECT_EQ(s.connection.notice.has_value(), c.notice);
    if (c.notice) {
      EXPECT_EQ(*s.connection.notice, "规则已保存，重新连接后生效");
    }
    // The view goes out whether or not the core took the config, as the page has to show the
    // notice as well.
    EXPECT_EQ(w.views, 1);
  }
}

// A reload whose call throws is logged with what failed and ends as a refusal.
TEST(ApplyRulesLive, AThrowingReloadIsLoggedAndSaidSo) {
  EngineWorld w;
  auto e = w.build();
  auto client = w.controllers.client;
  client->throw_next("replace_config");
  w.rt.run(e->state.with([&](EngineState& s) {
    s.connection.controller = client;
    s.connection.running = kRun;
  }));
  w.rt.run(apply_rules_live(*e));
  const auto lines = w.log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR rules reload: replace_config threw"), lines.end());
  EXPECT_EQ(*w.state(*e).connection.notice, "规则已保存，重新连接后生效");
}

TEST(RuleOptions, FromTheSwitches) {
  Persist p;
  // cn_direct is the opposite of rules_global: a fresh Persist gives true, and turning the global
  // switch on below gives false.
  EXPECT_EQ(core_rule_options(p), (RuleOptions{true, false, std::nullopt}));
  p.rules_global = true;
  p.block_ads = true;
  p.rules_mirror = true;
  const RuleOptions o = core_rule_options(p);
  EXPECT_FALSE(o.cn_direct);
  EXPECT_TRUE(o.block_ads);
  // Stops the test before an empty mirror is dereferenced.
  ASSERT_TRUE(o.mirror);
  EXPECT_TRUE(o.mirror->starts_with("https://"));
  EXPECT_TRUE(o.mirror->ends_with("/morvek-updates/rules"));
}

TEST(RuleRows, IndexKindAndLabel) {
  EXPECT_TRUE(rule_rows({}).empty());
  const std::vector<CustomRule> rules{{matcher::Domain{"a.example"}, Action::Direct, true},
                                      {matcher::Ip{"10.0.0.0/8"}, Action::Proxy, false},
                                      {matcher::Domain{"ads.example"}, Action::Reject, true}};
  // The switched-off second rule still gets a row and keeps index 1, so a row's index is its
  // position in the rule list.
  const auto rows = rule_rows(rules);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (RuleRow{0, "a.example", "domain", Action::Direct, "直连", true}));
  EXPECT_EQ(rows[1], (RuleRow{1, "10.0.0.0/8", "ip", Action::Proxy, "经澜栈", false}));
  EXPECT_EQ(rows[2].action_label, "拦截");
}

TEST(AnnouncementRows, UnreadByIdAndExpiredNeverUnread) {
  EngineState s;
  // Only a1 is on the read list, so a2 must come out unread, which is the last field of its row.
  s.settings.announce_read_ids = {"a1"};
  const std::vector<announcements::Item> items{
      {"a1", "2026-01-01", "read one", announcements::Level::Info, false, {}, {}, std::nullopt},
      {"a2", std::nullopt, "new one", announcements::Level::Important, true, {}, {}, "https://x.example"}};
  const auto rows = announcement_rows(items, s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (AnnouncementRow{"a1", "2026-01-01", "read one", announcements::Level::Info, false, false}));
  EXPECT_EQ(rows[1], (AnnouncementRow{"a2", std::nullopt, "new one", announcements::Level::Important, true, true}));
  // This call takes no state and so has no read list to compare with; even a2, which nobody has
  // read, must not be marked unread.
  for (const auto& row : expired_announcement_rows(items)) EXPECT_FALSE(row.unread);
}

struct SavedCase {
  const char* name;
  std::optional<UserInfo> info;
  std::int64_t local_shift;  // local clock minus the fetch's local time
  std::optional<std::string> status;
  std::optional<std::uint64_t> remaining;
  bool quota_unknown;
  bool expire_unknown;
};

TEST(SavedRows, StatusRemainingAndFlags) {
  constexpr std::int64_t kServer = 1'000'000;  // service clock at the fetch
  // Expiry is judged on the service clock carried forward by local elapsed time: 1,000,000 plus 10
  // seconds reaches an expiry of 1,000,010, while plus 5 does not. Remaining is the total less the
  // first two numbers, 100 - (10 + 20) = 70, and stops at 0. In the last case a wrapping sum would
  // turn the maximum plus 5 into 4 and show traffic left, so the sum has to saturate.
  const SavedCase cases[] = {
      {"no info", std::nullopt, 0, "ok", std::nullopt, false, false},
      {"no total, not expired", UserInfo{1, 2, 0, kServer + 10, 0}, 5, "ok", std::nullopt, false, false},
      {"no total, expired by elapsed time", UserInfo{1, 2, 0, kServer + 10, 0}, 10, "expired", std::nullopt, false,
       false},
      {"used up", UserInfo{60, 40, 100, 0, 0}, 0, "traffic_used_up", 0u, false, false},
      {"over quota", UserInfo{160, 40, 100, 0, 0}, 0, "traffic_used_up", 0u, false, false},
      {"some left", UserInfo{10, 20, 100, 0, 0}, 0, "ok", 70u, false, false},
      {"total unknown", UserInfo{60, 40, 100, 0, 4}, 0, "ok", std::nullopt, true, false},
      {"upload unknown", UserInfo{60, 40, 100, 0, 1}, 0, "traffic_used_up", std::nullopt, true, false},
      {"expiry unknown", UserInfo{0, 0, 0, kServer - 5, 8}, 0, "ok", std::nullopt, false, true},
      {"clock set back", UserInfo{0, 0, 0, kServer + 1, 0}, -100, "ok", std::nullopt, false, false},
      {"sum held at the top", UserInfo{~0ull, 5, 100, 0, 0}, 0, "traffic_used_up", 0u, false, false},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    EngineState s;
    s.saved.ids = {"0123456789abcdef", "fedcba9876543210"};
    s.saved.active = 1;
    // A negative shift puts the fetch in the local clock's future, as happens when the user sets
    // the clock back.
    const std::int64_t fetched_unix = unix_now_secs(w.rt.time) - c.local_shift;
    // Summaries are keyed by the hash of the ID, so a lookup by the plain ID would find nothing.
    s.saved.summaries[sha256_hex(s.saved.ids[0])] = SavedSummary{c.info, kServer, fetched_unix};
    const auto rows = saved_rows(s, w.rt.time);
    ASSERT_EQ(rows.size(), 2u);
    const SavedRow& r = rows[0];
    EXPECT_EQ(r.index, 0u);
    EXPECT_EQ(r.masked, mask_service_id(s.saved.ids[0]));
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.remaining, c.remaining) << c.name;
    EXPECT_EQ(r.quota_unknown, c.quota_unknown) << c.name;
    EXPECT_EQ(r.expire_unknown, c.expire_unknown) << c.name;
    EXPECT_EQ(r.expire, c.info ? c.info->expire : 0) << c.name;
    // An ID without a cached fetch has no status at all.
    EXPECT_EQ(rows[1], (SavedRow{1, mask_service_id(s.saved.ids[1]), true, std::nullopt, std::nullopt, 0, false, false}));
  }
}

}  // namespace
}  // namespace tovan::app
