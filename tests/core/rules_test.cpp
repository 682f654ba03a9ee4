/*
 * Follows custom routing rules through their whole life. parse_rule_input cleans typed text into a
 * domain or an address range, or refuses it with a RuleError. insert_rule, replace_rule and
 * reorder_rule then edit the ordered list and leave it unchanged when they refuse. render_rules
 * writes the list out between the control host line and the built-in rules, and load_custom_rules
 * rebuilds it from stored JSON through the same checks. Position is priority throughout: the first
 * rule in the list is the first one written.
 */
#include "tovan/core/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tovan/core/endpoints.hpp"

namespace tovan {
namespace {

// Builds the rule directly, without parse_rule_input, so the value must already be in its normal
// form (lower case, a range with its prefix) to compare equal to a parsed one.
CustomRule domain(std::string value, Action action = Action::Direct, bool enabled = true) {
  return {matcher::Domain{std::move(value)}, action, enabled};
}
CustomRule ip(std::string value, Action action = Action::Direct, bool enabled = true) {
  return {matcher::Ip{std::move(value)}, action, enabled};
}

std::string describe(const tl::expected<CustomRule, RuleError>& r) {
  // The number is the enum's own value, so the expected strings "error 0" to "error 2" also fix
  // the order of the first RuleError members: Empty, Invalid, OwnHost.
  if (!r) return fmt::format("error {}", static_cast<int>(r.error()));
  const char* kind = std::holds_alternative<matcher::Domain>(r->matcher) ? "domain" : "ip";
  return fmt::format("{} {}", kind, std::visit([](const auto& m) { return m.value; }, r->matcher));
}

std::string parent_of_control_host() {
  std::string_view host = endpoints::control_host;
  // Drops the first label: "a.shop.test" would give "shop.test". Without a dot, find returns npos,
  // npos + 1 wraps to 0 and the whole host comes back.
  return std::string(host.substr(host.find('.') + 1));
}

TEST(ParseRuleInput, NormalisesOrRefusesWhatTheUserTypes) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // A domain rule also covers subdomains, so the parent of the control host is refused just like
  // the host itself. A name below it, "x." + own, does not cover it and is accepted.
  const std::string own = std::string(endpoints::control_host);
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // domains, cleaned of what surrounds a host name
      {" Shop.TEST ", "domain shop.test"},
      {"\u3000shop.test\t\u00a0\n", "domain shop.test"},
      {"HTTPS://user:pw@Shop.Test:8443/a/b?q=1#frag", "domain shop.test"},
      {"shop.test?q=1", "domain shop.test"},
      {"shop.test#x", "domain shop.test"},
      {"user@shop.test", "domain shop.test"},
      {"a@b@shop.test", "domain shop.test"},
      {"*.shop.test", "domain shop.test"},
      {"*.*.shop.test", "domain shop.test"},
      {".shop.test.", "domain shop.test"},
      {"..shop.test..", "domain shop.test"},
      {"shop.test:443", "domain shop.test"},
      {"[shop.test]", "domain shop.test"},
      {"x-1.shop.test", "domain x-1.shop.test"},
      {"shop.t1", "domain shop.t1"},
      {label63 + ".test", "domain " + label63 + ".test"},
      {name253, "domain " + name253},
      {"x." + own, "domain x." + own},
      // addresses and ranges
      {"1.2.3.4", "ip 1.2.3.4/32"},
      {"1.2.3.4:8080", "ip 1.2.3.4/32"},
      {"http://1.2.3.4:8080/path", "ip 1.2.3.4/32"},
      {"10.1.2.3/8", "ip 10.0.0.0/8"},
      {"1.2.3.4/+24", "ip 1.2.3.0/24"},
      {"1.2.3.4/024", "ip 1.2.3.0/24"},
      {"1.2.3.4/0000000000032", "ip 1.2.3.4/32"},
      {"0.0.0.0/0", "ip 0.0.0.0/0"},
      {"[2001:DB8::1]:443", "ip 2001:db8::1/128"},
      {"[2001:db8::1]", "ip 2001:db8::1/128"},
      {"https://[2001:db8::1]:443/x", "ip 2001:db8::1/128"},
      {"2001:db8::1/32", "ip 2001:db8::/32"},
      {"2001:db8::1/0128", "ip 2001:db8::1/128"},
      {"[2001:db8::1]/64", "ip 2001:db8::/64"},
      {"::ffff:10.1.2.3", "ip ::ffff:10.1.2.3/128"},
      {"::ffff:10.1.2.3/104", "ip ::ffff:10.0.0.0/104"},
      {"::10.1.2.3", "ip ::a01:203/128"},
      // after a user part the "/" is a path, not a prefix
      {"http://u@10.1.2.3/8", "ip 10.1.2.3/32"},
      {"[1.2.3.4]:80", "ip 1.2.3.4/32"},
      {"*.1.2.3.4", "ip 1.2.3.4/32"},
      // refusals
      {"", "error 0"},
      {"   ", "error 0"},
      {"\u3000\u2003", "error 0"},
      {"http://", "error 1"},
      {"shop.test:abc", "error 1"},
      {"localhost", "error 1"},
      {"shop.123", "error 1"},
      {"-a.shop.test", "error 1"},
      {"a-.shop.test", "error 1"},
      {"shop..test", "error 1"},
      {"shop_1.test", "error 1"},
      {"bücher.test", "error 1"},
      {label64 + ".test", "error 1"},
      {name253 + "b", "error 1"},
      {"1.2.3.4/33", "error 1"},
      {"1.2.3.4/", "error 1"},
      {"1.2.3.4/-1", "error 1"},
      {"1.2.3.4/+", "error 1"},
      {"1.2.3.4/256", "error 1"},
      {"1.2.3.4/99999999999999999999", "error 1"},
      {"2001:db8::1/129", "error 1"},
      {"1.2.3.256", "error 1"},
      {"fe80::1%eth0", "error 1"},
      {own, "error 2"},
      {own + ".", "error 2"},
      {"https://" + own + "/sub", "error 2"},
      {parent_of_control_host(), "error 2"},
  };
  // describe leaves out the action, so the one passed here does not matter; the action has its own
  // test below.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_rule_input(c.in, Action::Proxy)), c.out) << c.in;
}

// An overlong form of a space is malformed UTF-8, not white space: it stays
// and makes the text no domain.
TEST(ParseRuleInput, OverlongSpaceAtAnEdgeIsNotTrimmed) {
  // C0 A0 and E0 80 A0 would both decode to 0x20 if overlong forms were let through.
  EXPECT_EQ(describe(parse_rule_input("\xC0\xA0shop.test", Action::Proxy)), "error 1");
  EXPECT_EQ(describe(parse_rule_input("shop.test\xE0\x80\xA0", Action::Proxy)), "error 1");
}

TEST(ParseRuleInput, CarriesTheActionAndIsEnabled) {
  for (Action action : {Action::Direct, Action::Proxy, Action::Reject}) {
    auto rule = parse_rule_input("shop.test", action);
    ASSERT_TRUE(rule);
    // Compares the whole rule, so a freshly parsed one must also be enabled.
    EXPECT_EQ(*rule, domain("shop.test", action, true));
  }
}

TEST(RuleErrors, HaveTheirTexts) {
  EXPECT_EQ(rule_error_text(RuleError::Empty), "请输入域名或 IP");
  EXPECT_EQ(rule_error_text(RuleError::Invalid), "只支持域名、IP 或 IP 段");
  EXPECT_EQ(rule_error_text(RuleError::OwnHost), "澜栈的服务地址无需添加规则");
  EXPECT_EQ(rule_error_text(RuleError::Duplicate), "这条规则已存在");
  // The text names the limit that insert_rule and load_custom_rules enforce, so the number has to
  // change in all of them together.
  EXPECT_EQ(rule_error_text(RuleError::TooMany), "最多 200 条规则");
}

std::vector<CustomRule> numbered_rules(std::size_t n) {
  std::vector<CustomRule> rules;
  // The names r0.test, r1.test and so on are distinct, so a list of n rules holds no duplicates.
  for (std::size_t i = 0; i < n; ++i) rules.push_back(domain(fmt::format("r{}.test", i)));
  return rules;
}

TEST(InsertRule, PutsTheRuleFirst) {
  std::vector<CustomRule> rules{domain("a.test")};
  ASSERT_TRUE(insert_rule(rules, ip("1.2.3.4/32", Action::Reject)));
  // New rules go to the front, where they take priority over the older ones.
  EXPECT_EQ(rules, (std::vector{ip("1.2.3.4/32", Action::Reject), domain("a.test")}));
}

TEST(InsertRule, FindsDuplicatesAfterNormalisation) {
  std::vector<CustomRule> rules;
  ASSERT_TRUE(insert_rule(rules, *parse_rule_input("Shop.Test", Action::Direct)));
  ASSERT_TRUE(insert_rule(rules, *parse_rule_input("10.1.2.3/8", Action::Direct)));
  const auto before = rules;
  for (const char* same : {"https://*.SHOP.test:443/x", "10.200.0.1/8", "[10.0.0.0]/+08"}) {
    auto rule = parse_rule_input(same, Action::Reject);
    ASSERT_TRUE(rule) << same;
    EXPECT_EQ(insert_rule(rules, *rule), tl::unexpected(RuleError::Duplicate)) << same;
  }
  // A refused insert must leave the list as it was, including the action of the rule it collided
  // with.
  EXPECT_EQ(rules, before);
  // same text, other kind: not a duplicate
  EXPECT_TRUE(insert_rule(rules, ip("shop.test")));
}

TEST(InsertRule, StopsAtTwoHundredRules) {
  // Starts one below the limit, so the next insert is the last one that fits.
  auto rules = numbered_rules(199);
  ASSERT_TRUE(insert_rule(rules, domain("new.test")));
  ASSERT_EQ(rules.size(), 200u);
  const auto full = rules;
  // Duplicates are looked for before the limit is checked, so a full list still names the more
  // exact reason.
  EXPECT_EQ(insert_rule(rules, domain("r5.test", Action::Reject)), tl::unexpected(RuleError::Duplicate));
  EXPECT_EQ(insert_rule(rules, domain("other.test")), tl::unexpected(RuleError::TooMany));
  EXPECT_EQ(rules, full);
}

TEST(ReplaceRule, KeepsTheEnabledFlagAndRefusesDuplicatesOfOthers) {
  std::vector<CustomRule> rules{domain("a.test", Action::Direct, false), domain("b.test")};
  // The rule being replaced is left out of the duplicate search; otherwise changing only its
  // action would be refused. The enabled flag passed in is ignored and the old false stays, so
  // editing a rule never switches it on.
  ASSERT_TRUE(replace_rule(rules, 0, domain("a.test", Action::Reject, true)));
  EXPECT_EQ(rules[0], domain("a.test", Action::Reject, false));
  ASSERT_TRUE(replace_rule(rules, 0, ip("1.2.3.4/32", Action::Proxy)));
  EXPECT_EQ(rules[0], ip("1.2.3.4/32", Action::Proxy, false));

  const auto before = rules;
  EXPECT_EQ(replace_rule(rules, 0, domain("b.test")), tl::unexpected(RuleError::Duplicate));
  // Index 2 is one past the end of the two rules and is reported as Invalid.
  EXPECT_EQ(replace_rule(rules, 2, domain("c.test")), tl::unexpected(RuleError::Invalid));
  EXPECT_EQ(rules, before);
}

TEST(ReorderRule, MovesOneRuleToTheTargetPosition) {
  const std::vector<CustomRule> abc{domain("a.test"), domain("b.test"), domain("c.test")};
  struct Case {
    std::size_t from, to;
    std::vector<std::string> order;
  };
  // The target is the position after the move: 0 to 2 takes out a, leaving b, c, and puts a back
  // at index 2, giving b, c, a. If either index is outside the list, nothing moves.
  const Case cases[] = {
      {0, 2, {"b", "c", "a"}}, {2, 0, {"c", "a", "b"}}, {1, 2, {"a", "c", "b"}}, {1, 0, {"b", "a", "c"}},
      {1, 1, {"a", "b", "c"}}, {0, 3, {"a", "b", "c"}}, {3, 0, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto rules = abc;
    reorder_rule(rules, c.from, c.to);
    std::vector<std::string> order;
    // The first letter is enough to tell the three names apart. std::get throws on any other kind,
    // which is fine as all three are domains.
    for (const auto& r : rules) order.push_back(std::get<matcher::Domain>(r.matcher).value.substr(0, 1));
    EXPECT_EQ(order, c.order) << c.from << "->" << c.to;
  }
}

TEST(RenderRules, WritesOneLinePerRuleInPriorityOrder) {
  // This line comes first in both outputs below, ahead of the user's rules, so none of them can
  // take over the control host.
  const std::string ctrl_line = fmt::format("DOMAIN,{},CTRL", endpoints::control_host);
  EXPECT_EQ(render_rules({}, false, false),
            (std::vector<std::string>{ctrl_line, "RULE-SET,geosite-private,DIRECT",
                                      "RULE-SET,geoip-private,DIRECT,no-resolve", "MATCH,TOVAN"}));

  // Covers each action, both address families and a disabled rule. The disabled rule leaves no
  // line, Proxy is written as TOVAN, an IPv6 range needs IP-CIDR6, and custom address rules end in
  // no-resolve.
  const std::vector<CustomRule> rules{
      domain("shop.test", Action::Direct),    ip("10.0.0.0/8", Action::Reject),
      domain("off.test", Action::Reject, false), ip("2001:db8::/32", Action::Proxy),
  };
  // Both switches have the same value in each render_rules call here, so only the BuiltinRules
  // test shows which one does what.
  EXPECT_EQ(render_rules(rules, true, true),
            (std::vector<std::string>{
                ctrl_line,
                "DOMAIN-SUFFIX,shop.test,DIRECT",
                "IP-CIDR,10.0.0.0/8,REJECT,no-resolve",
                "IP-CIDR6,2001:db8::/32,TOVAN,no-resolve",
                "RULE-SET,geosite-private,DIRECT",
                "RULE-SET,geoip-private,DIRECT,no-resolve",
                "RULE-SET,geosite-ads,REJECT",
                "RULE-SET,geosite-cn,DIRECT",
                "RULE-SET,geoip-cn,DIRECT",
                "MATCH,TOVAN",
            }));
}

TEST(BuiltinRules, FollowTheTwoSwitches) {
  // The second switch adds the ads line and the first one the two cn lines. MATCH stays last
  // because it takes everything, so a rule after it would never be reached.
  EXPECT_EQ(builtin_rules(false, true),
            (std::vector<std::string>{"RULE-SET,geosite-private,DIRECT", "RULE-SET,geoip-private,DIRECT,no-resolve",
                                      "RULE-SET,geosite-ads,REJECT", "MATCH,TOVAN"}));
  EXPECT_EQ(builtin_rules(true, false),
            (std::vector<std::string>{"RULE-SET,geosite-private,DIRECT", "RULE-SET,geoip-private,DIRECT,no-resolve",
                                      "RULE-SET,geosite-cn,DIRECT", "RULE-SET,geoip-cn,DIRECT", "MATCH,TOVAN"}));
}

json::Value parse_document(const std::string& text) {
  auto value = json::parse_strict(text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. A failed parse is reported and an empty value is handed on.
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(LoadCustomRules, KeepsOnlyRulesThatStillReadAndValidate) {
  const std::string own(endpoints::control_host);
  const auto document = parse_document(R"({"custom_rules": [
      {"kind": "domain", "value": "1.2.3.4", "action": "proxy"},
      {"kind": "ip", "value": "Shop.TEST", "action": "direct", "enabled": false, "note": "x"},
      "shop.test",
      ["domain", "a.test", "direct", true],
      {"kind": "domain", "value": "*.shop.test", "action": "reject"},
      {"kind": "domain", "value": "1.2.3.4/32", "action": "direct"},
      {"kind": "domain", "value": "no-action.test"},
      {"kind": "domain", "value": "null-enabled.test", "action": "direct", "enabled": null},
      {"kind": "domain", "value": "bad-action.test", "action": "Direct"},
      {"kind": "site", "value": "bad-kind.test", "action": "direct"},
      {"kind": "domain", "value": "localhost", "action": "direct"},
      {"kind": "domain", "value": ")" + own + R"(", "action": "direct"},
      {"kind": 1, "value": "10.1.2.3/8", "action": {"reject": null}},
      {"value": "b.test", "action": "direct", "kind": "domain", "enabled": true}
  ]})");
  EXPECT_EQ(load_custom_rules(document), (std::vector{
                                             ip("1.2.3.4/32", Action::Proxy, true),
                                             domain("shop.test", Action::Direct, false),
                                             ip("10.0.0.0/8", Action::Reject, true),
                                             domain("b.test", Action::Direct, true),
                                         }));
}

TEST(LoadCustomRules, TakesAtMostTwoHundred) {
  std::string list;
  for (int i = 0; i < 250; ++i) {
    if (i) list += ",";
    // invalid rules do not count towards the limit
    if (i % 50 == 0) list += R"({"kind": "domain", "value": "bad_name.test", "action": "direct"},)";
    list += fmt::format(R"({{"kind": "domain", "value": "r{}.test", "action": "direct"}})", i);
  }
  auto rules = load_custom_rules(parse_document(R"({"custom_rules": [)" + list + "]}"));
  ASSERT_EQ(rules.size(), 200u);
  EXPECT_EQ(rules.front(), domain("r0.test"));
  // Four refused entries come before r199. If they counted towards the limit, the list would end
  // at r195.
  EXPECT_EQ(rules.back(), domain("r199.test"));
}

TEST(LoadCustomRules, AnythingButAnArrayGivesNoRules) {
  // Covers a wrong type under the key, a missing key and a document that is no object at all. Each
  // gives an empty list rather than an error.
  for (const char* text : {R"({"custom_rules": {"kind": "domain"}})", R"({"custom_rules": null})", R"({})",
                           R"([{"custom_rules": []}])", R"("custom_rules")"}) {
    EXPECT_TRUE(load_custom_rules(parse_document(text)).empty()) << text;
  }
}

}  // namespace
}  // namespace tovan
