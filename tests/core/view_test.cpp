#include "tovan/core/view.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/core/json_value.hpp"

namespace {

using namespace tovan;

std::string golden(const char* name) {
  std::string text = tovan::testing::slurp(std::string(TOVAN_TEST_DATA) + "/json/" + name);
  if (!text.empty() && text.back() == '\n') text.pop_back();  // editors add one; the writer never does
  return text;
}

View full_view() {
  View v;
  v.status = StatusLine{status::Locked{LockReason::Expired}, "red", "已过期", "请续费", true};
  v.sub = SubView{"••••a1b2", 300, 1000, 700, 1767225600, 1767000000, false, true};
  v.saved = {SavedRow{0, "••••a1b2", true, "expired", 700, 1767225600, false, true},
             SavedRow{1, "••••c3d4", false, std::nullopt, std::nullopt, 0, false, false}};
  v.contacts = Contacts{"help@tovan.test", "+1555", "你好\n"};
  v.announcements = {AnnouncementRow{"n1", "2026-12-01", "维护\t通知", announcements::Level::Important, true, true}};
  v.announce_top = "n1";
  v.announcements_expired = {AnnouncementRow{"n0", std::nullopt, "旧", announcements::Level::Info, false, false}};
  v.core_failed = true;
  v.proxy_taken = true;
  v.last_error = ErrorView{"core_start", "启动失败", -1};
  v.offline = true;
  v.sub_stale = true;
  v.showcase = {ShowcaseCard{"s1", "加速", "快", {"new"}, "data:image/png;base64,AA==", "url", "看看"}};
  v.onboarding = OnboardingView{true, {"qr", "smart"}, true, false};
  v.notice = "澜栈上次意外退出，已自动恢复";
  v.consent_needed = true;
  v.needs_setup = true;
  v.helper = "broken";
  v.broken = true;
  v.autostart = true;
  v.link = LinkView{68, Grade::Good, "良好", 1767000000, ProbeProgress{42, true, false},
                    ProbeOutcome{"switched", 1767000000123}};
  v.connected_since_ms = 1766999999000;
  v.rules = RulesView{{RuleRow{0, "example.com", "domain", Action::Proxy, "经澜栈", true},
                       RuleRow{1, "10.0.0.0/8", "ip", Action::Reject, "拦截", false}},
                      true, true, 1766000000};
  v.update = UpdateView{"downloading", "1.1.4", "1.2.0", 55, true, "network"};
  return v;
}

View empty_view() {
  View v;
  v.status = StatusLine{status::Off{}, "grey", "未连接", "点击连接", false};
  v.helper = "not_installed";
  v.update.current = "1.1.4";
  return v;
}

TEST(ViewJson, GoldenBytes) {
  EXPECT_EQ(view_to_json(full_view()), golden("view_full.json"));
  EXPECT_EQ(view_to_json(empty_view()), golden("view_empty.json"));
  // What the view writes is what the page parses.
  EXPECT_TRUE(json::parse_strict(view_to_json(full_view())));
}

TEST(ViewJson, StatusKindNestsItsOwnTag) {
  View v = empty_view();
  for (auto [kind, text] : std::initializer_list<std::pair<StatusKind, const char*>>{
           {status::Connecting{}, R"({"kind":"connecting"})"},
           {status::Connected{}, R"({"kind":"connected"})"},
           {status::Retrying{}, R"({"kind":"retrying"})"},
           {status::Locked{LockReason::TrafficUsedUp}, R"({"kind":"locked","reason":"traffic_used_up"})"},
       }) {
    v.status.kind = kind;
    EXPECT_EQ(view_to_json(v).rfind(std::string(R"({"status":{"kind":)") + text + R"(,"color":"grey",)", 0), 0u)
        << text;
  }
}

TEST(ViewJson, SubPreviewBytes) {
  std::string out = "x";
  write_sub_preview(out, SubPreview{"••••a1b2", "ok", 5, std::nullopt, std::nullopt, 0, 1767000000, false, false,
                                    true, false});
  EXPECT_EQ(out,
            R"(x{"masked":"••••a1b2","status":"ok","used":5,"total":null,"remaining":null,"expire":0,)"
            R"("server_now":1767000000,"quota_unknown":false,"expire_unknown":false,"saved":true,"active":false})");
}

TEST(ViewQuota, SumsAndDifferencesSaturate) {
  constexpr std::uint64_t max = UINT64_MAX;
  struct Case {
    UserInfo info;
    Quota want;
  } cases[] = {
      {{100, 200, 1000, 0, 0}, {300, 1000, 700, false, false}},
      {{max, 1, 1000, 0, 0}, {max, 1000, 0, false, false}},  // upload + download stays at the top
      {{max, max, max, 0, 0}, {max, max, 0, false, false}},
      {{600, 600, 1000, 0, 0}, {1200, 1000, 0, false, false}},  // never below 0
      {{5, 0, 0, 0, 0}, {5, std::nullopt, std::nullopt, false, false}},  // no quota
      {{5, 0, 1000, 0, UserInfo::kUploadUnknown}, {5, 1000, std::nullopt, true, false}},
      {{5, 0, 1000, 0, UserInfo::kTotalUnknown}, {5, std::nullopt, std::nullopt, true, false}},
      {{5, 0, 1000, 0, UserInfo::kExpireUnknown}, {5, 1000, 995, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_of(c.info), c.want) << c.info.upload << "+" << c.info.download;
}

TEST(ViewGrade, FromDelay) {
  struct Case {
    std::optional<std::uint32_t> delay;
    bool failing;
    Grade grade;
    std::string_view label;
  } cases[] = {
      {0, false, Grade::Good, "良好"},          {400, true, Grade::Good, "良好"},
      {401, false, Grade::Slow, "一般"},        {1000, false, Grade::Slow, "一般"},
      {1001, false, Grade::VerySlow, "较慢"},   {std::nullopt, true, Grade::Down, "优化中"},
      {std::nullopt, false, Grade::Unknown, "检测中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grade_of(c.delay, c.failing), c.grade) << c.delay.value_or(0);
    EXPECT_EQ(grade_label(c.grade), c.label);
  }
  EXPECT_EQ(action_label(Action::Direct), "直连");
  EXPECT_EQ(action_label(Action::Proxy), "经澜栈");
  EXPECT_EQ(action_label(Action::Reject), "拦截");
}

}  // namespace
