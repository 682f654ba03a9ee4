// Editing the custom rules and the two routing switches. Each change is saved
// under one hold of the state lock, then re-applied to a running core.

#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/core/rules.hpp"

namespace tovan::app {

namespace {

// The change: an error refuses it; otherwise whether it is to be saved.
using RuleChange = std::function<tl::expected<bool, RuleError>(Persist&)>;

// The change, its sequence number and the copy to save are all made under one hold of the state
// lock; the slow write happens after it is released. A refused change returns before anything is
// saved or applied.
asio::awaitable<CommandReply> change_rules(Engine& e, RuleChange change) {
  std::optional<RuleError> refused;
  std::optional<std::pair<std::uint64_t, Persist>> copy;
  co_await e.state.with([&](EngineState& s) {
    auto r = change(s.settings);
    if (!r) {
      refused = r.error();
    } else if (*r) {
      // Taking the number inside the lock makes the numbers follow the order of the changes, even
      // if the writes run in another order.
      copy.emplace(e.store->take_seq(), Persist(s.settings));
    }
  });
  if (refused) co_return tl::unexpected(std::string(rule_error_text(*refused)));
  if (copy) {
    auto saving = save_settings(e, copy->first, std::move(copy->second));
    co_await std::move(saving);
  }
  // Also reached when the change had nothing to save, so the rules are applied again even then.
  co_await need(e.steps.rules, "rules").apply_rules_live(e);
  co_return std::string("null");
}

// Splits a command in two: make reads the arguments at each call and returns a change that holds
// its own copies, which change_rules then runs under the lock.
AsyncBody rules_body(std::function<RuleChange(const CommandArgs&)> make) {
  return [make](CommandCall c) -> asio::awaitable<CommandReply> {
    RuleChange change = make(c.args);
    auto changing = change_rules(*c.e, std::move(change));
    co_return co_await std::move(changing);
  };
}

// add_rule and update_rule read the input before touching the engine.
AsyncBody parsed_rule_body(std::size_t input_at, std::size_t action_at,
                           std::function<RuleChange(const CommandArgs&, CustomRule)> make) {
  return [=](CommandCall c) -> asio::awaitable<CommandReply> {
    auto rule = parse_rule_input(c.args.text(input_at), c.args.action(action_at));
    if (!rule) co_return tl::unexpected(std::string(rule_error_text(rule.error())));
    RuleChange change = make(c.args, std::move(*rule));
    auto changing = change_rules(*c.e, std::move(change));
    co_return co_await std::move(changing);
  };
}

// Adapts a rule edit without a value to the form change_rules expects: success becomes true,
// meaning save, and an error is passed on.
tl::expected<bool, RuleError> saved(tl::expected<void, RuleError> r) {
  if (!r) return tl::unexpected(r.error());
  return true;
}

}  // namespace

void add_rule_commands(CommandBodies& b) {
  // The numbers are argument positions in the command table: input 0 and action 1 here, but 1 and
  // 2 for update_rule, where the index comes first.
  b.async["add_rule"] = parsed_rule_body(0, 1, [](const CommandArgs&, CustomRule rule) -> RuleChange {
    return [rule](Persist& p) { return saved(insert_rule(p.custom_rules, rule)); };
  });
  b.async["update_rule"] = parsed_rule_body(1, 2, [](const CommandArgs& a, CustomRule rule) -> RuleChange {
    const std::uint64_t index = a.index(0);
    return [rule, index](Persist& p) -> tl::expected<bool, RuleError> {
      // Checked under the state lock against the current list, and before the 64-bit index is
      // narrowed to size_t.
      if (index >= p.custom_rules.size()) return tl::unexpected(RuleError::Invalid);
      return saved(replace_rule(p.custom_rules, static_cast<std::size_t>(index), rule));
    };
  });
  b.async["move_rule"] = rules_body([](const CommandArgs& a) -> RuleChange {
    const std::uint64_t from = a.index(0), to = a.index(1);
    return [from, to](Persist& p) -> tl::expected<bool, RuleError> {
      const auto n = p.custom_rules.size();
      // Unlike in update_rule, a position outside the list is no error: the order stays as it is
      // and the answer is still null.
      if (from < n && to < n) reorder_rule(p.custom_rules, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
      return true;
    };
  });
  b.async["toggle_rule"] = rules_body([](const CommandArgs& a) -> RuleChange {
    const std::uint64_t index = a.index(0);
    const bool on = a.flag(1);
    return [index, on](Persist& p) -> tl::expected<bool, RuleError> {
      // An index past the end is ignored, so a click on a rule that has just been removed does no
      // harm to the others.
      if (index < p.custom_rules.size()) p.custom_rules[static_cast<std::size_t>(index)].enabled = on;
      return true;
    };
  });
  b.async["remove_rule"] = rules_body([](const CommandArgs& a) -> RuleChange {
    const std::uint64_t index = a.index(0);
    return [index](Persist& p) -> tl::expected<bool, RuleError> {
      // Nothing was removed, so false skips the write; the caller still gets null.
      if (index >= p.custom_rules.size()) return false;
      p.custom_rules.erase(p.custom_rules.begin() + static_cast<std::ptrdiff_t>(index));
      return true;
    };
  });
  b.async["set_smart"] = rules_body([](const CommandArgs& a) -> RuleChange {
    const bool on = a.flag(0);
    return [on](Persist& p) -> tl::expected<bool, RuleError> {
      // Stored the other way round: smart on means rules_global is false.
      p.rules_global = !on;
      return true;
    };
  });
  b.async["set_block_ads"] = rules_body([](const CommandArgs& a) -> RuleChange {
    const bool on = a.flag(0);
    return [on](Persist& p) -> tl::expected<bool, RuleError> {
      p.block_ads = on;
      return true;
    };
  });
}

}  // namespace tovan::app
