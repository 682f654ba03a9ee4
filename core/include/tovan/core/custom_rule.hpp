#pragma once
// A routing rule the user made: what it matches and what happens to matches.

#include <string>
#include <variant>

namespace tovan {

// What happens to the connections a rule matches.
enum class Action { Direct, Proxy, Reject };

namespace matcher {
struct Domain {
  std::string value;
  bool operator==(const Domain&) const = default;
};
struct Ip {
  std::string value;  // an address or a CIDR range
  bool operator==(const Ip&) const = default;
};
}  // namespace matcher

using Matcher = std::variant<matcher::Domain, matcher::Ip>;

struct CustomRule {
  Matcher matcher;
  Action action = Action::Direct;
  bool enabled = true;
  bool operator==(const CustomRule&) const = default;
};

}  // namespace tovan
