#pragma once
// The proxy core's configuration: pretty JSON with every object's keys in
// ascending byte order, which the core reads as YAML. The nodes are not in it:
// it names the file provider "tovan" (./nodes.yaml beside it).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovan/core/custom_rule.hpp"
#include "tovan/core/rule_sets.hpp"

namespace tovan {

// Settings of one run of the core; a reload passes the same record again.
struct CoreOptions {
  std::string controller_addr;  // "127.0.0.1:<port>"
  std::string secret;           // the controller's bearer secret
  std::optional<std::uint16_t> direct_port;  // the morvek-direct listener, when a port was free
  std::uint16_t mixed_port = 17890;
  bool tun = false;
  bool operator==(const CoreOptions&) const = default;
};

inline constexpr std::string_view provider_tovan = "tovan";
inline constexpr std::string_view listener_direct = "morvek-direct";

// Every top-level key build_mihomo_config writes; the helper refuses any other.
inline constexpr std::array<std::string_view, 18> core_config_keys = {
    "allow-lan",   "bind-address",    "dns",   "external-controller", "find-process-mode", "ipv6",
    "listeners",   "log-level",       "mixed-port", "mode",          "profile",           "proxy-groups",
    "proxy-providers", "rule-providers", "rules", "secret",          "tun",               "unified-delay"};

// The plain-HTTP address answering 204 that the CTRL group checks against.
std::string health_check_url();

// Where the core downloads one rule set: the public default location by the
// row's upstream path, or the mirror by the row's name.
std::string rule_provider_url(const RuleSet& row, const std::optional<std::string>& mirror_base);

// The "geosite-cn" file under a mirror; used to probe whether the mirror serves.
std::string rule_set_url(std::string_view mirror_base);

// The "rule-providers" object: all six rule sets, whatever the switches.
nlohmann::json rule_providers(const std::optional<std::string>& mirror_base);

// The whole configuration text. Cannot fail.
std::string build_mihomo_config(const CoreOptions& options, const std::optional<std::string>& preferred_proxy,
                                const std::vector<CustomRule>& rules, bool cn_direct, bool block_ads,
                                const std::optional<std::string>& mirror_base);

}  // namespace tovan
