#pragma once
// The page's 41 commands: every name, argument key and type, and result.
// This table is the contract with the page; tests/data/commands.json is its
// written-out form that the page's own tests check api.ts against.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/custom_rule.hpp"

namespace tovan::app {

enum class ArgType { Text, OptText, Flag, Index, OptIndex, TextList, RuleAction };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::string_view result;  // "null", "View", "text", "text or null", ...
  bool engine = true;       // needs the shared engine
  bool app = false;         // uses the application handle
  bool sync = false;        // runs inside the handler (open_site only)
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);
std::string_view arg_type_name(ArgType t);

// The table as pretty JSON text, the form both sides test against.
std::string command_table_json();

// One command's arguments, read and typed in the table's order.
using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t,
                              std::optional<std::uint64_t>, std::vector<std::string>, Action>;

struct CommandArgs {
  std::vector<ArgValue> values;

  const std::string& text(std::size_t i) const { return std::get<std::string>(values.at(i)); }
  const std::optional<std::string>& opt_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values.at(i));
  }
  bool flag(std::size_t i) const { return std::get<bool>(values.at(i)); }
  std::uint64_t index(std::size_t i) const { return std::get<std::uint64_t>(values.at(i)); }
  std::optional<std::uint64_t> opt_index(std::size_t i) const {
    return std::get<std::optional<std::uint64_t>>(values.at(i));
  }
  const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(values.at(i));
  }
  Action action(std::size_t i) const { return std::get<Action>(values.at(i)); }
};

// Reads the arguments of `entry` from the page's JSON text; the error is the
// invalid-argument text naming the key and the command.
tl::expected<CommandArgs, std::string> read_command_args(const CommandSpec& entry, std::string_view args_json);

}  // namespace tovan::app
