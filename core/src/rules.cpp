/*
 * Turns typed text into custom rules, keeps their list free of duplicates and within its limit,
 * and renders rule lines. parse_rule_input cuts the text down to a host, tries it as an address or
 * network and then as a domain. load_custom_rules sends stored values down the same path, so they
 * meet the same checks as typed ones. render_rules depends on order, as rules are matched from the
 * top: the control host first, then the enabled custom rules, then the built-in ones with the
 * catch-all MATCH last.
 */
#include "tovan/core/rules.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "tovan/core/custom_rule_json.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/ip_text.hpp"
#include "tovan/core/json.hpp"
#include "tovan/core/rule_sets.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan {
namespace {

void erase_brackets(std::string& s) {
  std::erase_if(s, [](char c) { return c == '[' || c == ']'; });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Steps 3 to 9: strips scheme, user, port, path and wildcard dots.
std::string reduce_to_host(std::string s) {
  if (auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);

  // "[2001:db8::1]:443" becomes "2001:db8::1", and whatever follows the port goes with it.
  // Brackets without a port are left for the last step.
  if (s.starts_with('[')) {
    if (auto close = s.find("]:"); close != std::string::npos) s = s.substr(1, close - 1);
  }

  std::string address = s.substr(0, s.find('/'));
  erase_brackets(address);
  if (!parse_ip(address)) {
    s.erase(std::min(s.find_first_of("/?#"), s.size()));
    // The path is already gone, so an "@" inside it cannot be mistaken for the end of the user
    // part.
    if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
    auto colon = s.find(':');
    // Only a single colon followed by digits counts as a port; text with more colons is left
    // whole.
    if (!s.starts_with('[') && colon != std::string::npos && s.find(':', colon + 1) == std::string::npos &&
        all_digits(std::string_view(s).substr(colon + 1)))
      s.erase(colon);
  }

  // "*.*..example.com" loses its first five characters. lead never passes the end of the string,
  // which compare requires.
  std::size_t lead = 0;
  while (s.compare(lead, 2, "*.") == 0) lead += 2;
  while (lead < s.size() && s[lead] == '.') ++lead;
  s.erase(0, lead);
  while (!s.empty() && s.back() == '.') s.pop_back();
  // This makes "[2001:db8::]/32" readable as a network.
  erase_brackets(s);
  return s;
}

// "+"? digits, at most 255 in value, at most `max`.
std::optional<unsigned> parse_prefix(std::string_view s, unsigned max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking inside the loop stops long input before the value can overflow. Leading zeros are
    // accepted, so "+08" is 8.
    if (value > 255) return std::nullopt;
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::string> read_network(std::string_view text) {
  std::size_t slash = text.find('/');
  auto addr = parse_ip(text.substr(0, slash));
  if (!addr) return std::nullopt;
  unsigned prefix = addr->bit_count();
  if (slash != std::string_view::npos) {
    auto given = parse_prefix(text.substr(slash + 1), addr->bit_count());
    if (!given) return std::nullopt;
    prefix = *given;
  }
  return fmt::format("{}/{}", ip_to_text(mask_to_prefix(*addr, prefix)), prefix);
}

// Accepts lower case only, so the caller must have lowered the text first, as parse_rule_input
// does.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_domain(std::string_view s) {
  if (s.size() > 253 || s.find('.') == std::string_view::npos) return false;
  std::string_view last;
  for (std::size_t pos = 0;;) {
    std::size_t dot = s.find('.', pos);
    last = s.substr(pos, dot == std::string_view::npos ? s.npos : dot - pos);
    if (!is_label(last)) return false;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return !all_digits(last);
}

// The control host itself or one of its parent domains.
bool names_own_host(std::string_view domain) {
  // The character before the match must be a dot: for a host a.example.com, "example.com" matches
  // but "ample.com" does not. Parents count because a domain rule is rendered as a suffix match
  // and would cover the host too.
  std::string_view host = endpoints::control_host;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// The action is left out on purpose: the same target with another action is still a duplicate.
bool same_matcher(const CustomRule& a, const CustomRule& b) { return a.matcher == b.matcher; }

bool has_duplicate(const std::vector<CustomRule>& rules, const CustomRule& rule) {
  return std::any_of(rules.begin(), rules.end(), [&](const CustomRule& r) { return same_matcher(r, rule); });
}

std::string_view target_of(Action action) {
  switch (action) {
    case Action::Direct: return target_direct;
    case Action::Proxy: return group_tovan;
    case Action::Reject: return target_reject;
  }
  // Reached only by a value outside the enum, which is then rejected rather than let through.
  return target_reject;
}

}  // namespace

std::string_view rule_error_text(RuleError error) {
  switch (error) {
    case RuleError::Empty: return "请输入域名或 IP";
    case RuleError::Invalid: return "只支持域名、IP 或 IP 段";
    case RuleError::OwnHost: return "澜栈的服务地址无需添加规则";
    case RuleError::Duplicate: return "这条规则已存在";
    case RuleError::TooMany: return "最多 200 条规则";
  }
  return "只支持域名、IP 或 IP 段";
}

tl::expected<CustomRule, RuleError> parse_rule_input(std::string_view text, Action action) {
  std::string s(utf8::trim(text));
  if (s.empty()) return tl::unexpected(RuleError::Empty);
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });

  s = reduce_to_host(std::move(s));
  if (auto network = read_network(s)) return CustomRule{matcher::Ip{std::move(*network)}, action, true};

  if (!is_domain(s)) return tl::unexpected(RuleError::Invalid);
  if (names_own_host(s)) return tl::unexpected(RuleError::OwnHost);
  return CustomRule{matcher::Domain{std::move(s)}, action, true};
}

tl::expected<void, RuleError> insert_rule(std::vector<CustomRule>& rules, CustomRule rule) {
  // Tested before the limit, so re-entering a known rule in a full list reports Duplicate, not
  // TooMany.
  if (has_duplicate(rules, rule)) return tl::unexpected(RuleError::Duplicate);
  if (rules.size() >= max_custom_rules) return tl::unexpected(RuleError::TooMany);
  // The newest rule goes to the front and therefore takes precedence over older custom rules.
  rules.insert(rules.begin(), std::move(rule));
  return {};
}

tl::expected<void, RuleError> replace_rule(std::vector<CustomRule>& rules, std::size_t index,
                                           const CustomRule& rule) {
  if (index >= rules.size()) return tl::unexpected(RuleError::Invalid);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The rule's own slot is skipped, so that its action can change while the matcher stays the
    // same.
    if (i != index && same_matcher(rules[i], rule)) return tl::unexpected(RuleError::Duplicate);
  }
  // The position and the enabled flag of the old rule stay as they were.
  rules[index].matcher = rule.matcher;
  rules[index].action = rule.action;
  return {};
}

// Moves one rule so that it ends up at index `to`, shifting those between by one. With A, B, C, D,
// moving 0 to 2 gives B, C, A, D, and moving 3 to 1 gives A, D, B, C. An index out of range
// changes nothing.
void reorder_rule(std::vector<CustomRule>& rules, std::size_t from, std::size_t to) {
  if (from >= rules.size() || to >= rules.size() || from == to) return;
  auto first = rules.begin();
  if (from < to)
    std::rotate(first + from, first + from + 1, first + to + 1);
  else
    std::rotate(first + to, first + from, first + from + 1);
}

std::vector<CustomRule> load_custom_rules(const json::Value& document) {
  std::vector<CustomRule> kept;
  const json::Value* stored_list = document.find("custom_rules");
  if (!stored_list || !stored_list->if_array()) return kept;
  for (const auto& element : *stored_list->if_array()) {
    // The limit counts rules kept, not entries read, so unusable entries take up no room.
    if (kept.size() >= max_custom_rules) break;
    if (!element.if_object()) continue;
    auto stored = json::read<CustomRule>(element);
    if (!stored) continue;
    // The kind follows from the value as read again, not from the stored "kind".
    const std::string& value = std::visit([](const auto& m) -> const std::string& { return m.value; }, stored->matcher);
    auto rule = parse_rule_input(value, stored->action);
    // Of several entries that reduce to the same matcher, the first is kept.
    if (!rule || has_duplicate(kept, *rule)) continue;
    // parse_rule_input returns every rule enabled, so the stored flag has to be put back.
    rule->enabled = stored->enabled;
    kept.push_back(std::move(*rule));
  }
  return kept;
}

std::string render_custom_rule(const CustomRule& rule) {
  std::string_view target = target_of(rule.action);
  if (auto* domain = std::get_if<matcher::Domain>(&rule.matcher))
    return fmt::format("DOMAIN-SUFFIX,{},{}", domain->value, target);
  const auto& ip = std::get<matcher::Ip>(rule.matcher).value;
  // Only IPv6 text contains a colon. With no-resolve, a domain is not looked up just to test this
  // rule.
  return fmt::format("{},{},{},no-resolve", ip.find(':') != std::string::npos ? "IP-CIDR6" : "IP-CIDR", ip,
                     target);
}

std::vector<std::string> builtin_rules(bool cn_direct, bool block_ads) {
  // The binding goes by position, so RULE_SETS must hold exactly six sets in this order.
  const auto& [site_private, ip_private, site_ads, site_cn, ip_cn, site_non_cn] = RULE_SETS;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("RULE-SET,{},{}", site_private.name, target_direct));
  lines.push_back(fmt::format("RULE-SET,{},{},no-resolve", ip_private.name, target_direct));
  if (block_ads) lines.push_back(fmt::format("RULE-SET,{},{}", site_ads.name, target_reject));
  if (cn_direct) {
    lines.push_back(fmt::format("RULE-SET,{},{}", site_cn.name, target_direct));
    // Without no-resolve here, a domain that no earlier rule matched can be resolved and judged by
    // its address.
    lines.push_back(fmt::format("RULE-SET,{},{}", ip_cn.name, target_direct));
  }
  lines.push_back(fmt::format("MATCH,{}", group_tovan));
  return lines;
}

std::vector<std::string> render_rules(const std::vector<CustomRule>& rules, bool cn_direct, bool block_ads) {
  std::vector<std::string> lines;
  // Seven is the control host line plus at most six built-in lines.
  lines.reserve(rules.size() + 7);
  // Comes first so that no custom rule can send the control host elsewhere.
  lines.push_back(fmt::format("DOMAIN,{},{}", endpoints::control_host, group_ctrl));
  for (const auto& rule : rules) {
    if (rule.enabled) lines.push_back(render_custom_rule(rule));
  }
  auto fixed = builtin_rules(cn_direct, block_ads);
  lines.insert(lines.end(), std::make_move_iterator(fixed.begin()), std::make_move_iterator(fixed.end()));
  return lines;
}

}  // namespace tovan
