#pragma once
// JSON form of a user rule: one flat object, the matcher's "kind" and "value"
// beside "action" and "enabled".

#include "tovan/core/custom_rule.hpp"
#include "tovan/core/json_record.hpp"

namespace tovan::json {

template <>
struct Enum<Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::string_view, 3> names{"direct", "proxy", "reject"};
};
template <>
struct Record<matcher::Domain> {
  static constexpr std::string_view name = "Domain";
  static constexpr auto fields = std::tuple{field("value", &matcher::Domain::value)};
};
template <>
struct Record<matcher::Ip> {
  static constexpr std::string_view name = "Ip";
  static constexpr auto fields = std::tuple{field("value", &matcher::Ip::value)};
};
template <>
struct Union<Matcher> {
  static constexpr std::string_view name = "Matcher";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> tags{"domain", "ip"};
  static constexpr bool numbered = true;  // folded into the rule's object
};
template <>
struct Record<CustomRule> {
  static constexpr std::string_view name = "CustomRule";
  static constexpr auto fields =
      std::tuple{field("matcher", &CustomRule::matcher).flattened(), field("action", &CustomRule::action),
                 field("enabled", &CustomRule::enabled).or_default(true)};
};

}  // namespace tovan::json
