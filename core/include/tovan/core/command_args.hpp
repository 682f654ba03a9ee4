#pragma once
// Arguments of the commands the page calls: one parsed JSON object per call.
// A missing or ill-typed argument fails the call before its body runs.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/custom_rule_json.hpp"
#include "tovan/core/json.hpp"

namespace tovan {

struct InvalidArgument {
  std::string command;
  std::string key;
  json::Error cause;

  // Names the argument and the command, then the reader's own message.
  std::string message() const;
  bool operator==(const InvalidArgument&) const = default;
};

// Reads argument `key` of `command`'s arguments as T. An optional T may be
// missing or null; any other T must be present.
template <class T>
tl::expected<T, InvalidArgument> read_arg(const json::Value& args, std::string_view command,
                                          std::string_view key) {
  auto fail = [&](json::Error e) {
    return tl::unexpected(InvalidArgument{std::string(command), std::string(key), std::move(e)});
  };
  if (!args.if_object()) {
    return fail({json::ErrorKind::InvalidType, "arguments", "an object of arguments"});
  }
  const json::Value* v = args.find(key);
  if (!v) {
    if constexpr (json::detail::is_optional<T>::value) return T{};
    return fail({json::ErrorKind::MissingField, std::string(key), {}});
  }
  auto read = json::read<T>(*v);
  if (!read) return fail(std::move(read.error()));
  return std::move(*read);
}

// The rule's action for add_rule and update_rule.
inline tl::expected<Action, InvalidArgument> parse_rule_action_arg(const json::Value& args,
                                                                   std::string_view command) {
  return read_arg<Action>(args, command, "action");
}

}  // namespace tovan
