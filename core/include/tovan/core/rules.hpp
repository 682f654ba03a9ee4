#pragma once
// The user's routing rules: reading what the user types, keeping the list
// free of duplicates and within its limit, and rendering the core's rule lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/custom_rule.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan {

inline constexpr std::size_t max_custom_rules = 200;

// Fixed names of the core's groups and built-in targets.
inline constexpr std::string_view group_tovan = "TOVAN";  // selects one line of the service
inline constexpr std::string_view group_ctrl = "CTRL";    // TOVAN, falling back to DIRECT
inline constexpr std::string_view target_direct = "DIRECT";
inline constexpr std::string_view target_reject = "REJECT";

enum class RuleError { Empty = 0, Invalid = 1, OwnHost = 2, Duplicate = 3, TooMany = 4 };

// The text the rule commands show for a refusal.
std::string_view rule_error_text(RuleError error);

// A domain (lower case, at least two labels) or an IP network ("addr/len",
// masked); an enabled rule with `action`, or the reason it is refused.
tl::expected<CustomRule, RuleError> parse_rule_input(std::string_view text, Action action);

// Puts `rule` first. Refuses a duplicate matcher, then a full list.
tl::expected<void, RuleError> insert_rule(std::vector<CustomRule>& rules, CustomRule rule);

// Gives the rule at `index` the matcher and action of `rule`; its enabled flag stays.
tl::expected<void, RuleError> replace_rule(std::vector<CustomRule>& rules, std::size_t index,
                                           const CustomRule& rule);

// Moves one rule so that it ends up at `to`; bad or equal indexes do nothing.
void reorder_rule(std::vector<CustomRule>& rules, std::size_t from, std::size_t to);

// Rescues the rules that still read from the "custom_rules" member of a
// damaged state document. Never fails: unreadable, invalid, duplicate and
// surplus rules are dropped without a word.
std::vector<CustomRule> load_custom_rules(const json::Value& document);

std::string render_custom_rule(const CustomRule& rule);

std::vector<std::string> builtin_rules(bool cn_direct, bool block_ads);

// Every rule line of the configuration in priority order: the control host,
// the enabled user rules, then the built-in lines.
std::vector<std::string> render_rules(const std::vector<CustomRule>& rules, bool cn_direct,
                                      bool block_ads);

}  // namespace tovan
