#pragma once
// The six rule sets the proxy core loads. tovan-helper copies the shipped file
// of each row ("<name>.mrs") into the core's run folder, so both programs read
// this one table.

#include <array>
#include <string_view>

namespace tovan {

struct RuleSet {
  std::string_view name;
  std::string_view upstream_path;  // below the public default location
  bool is_ip;                      // addresses instead of domains
};

inline constexpr std::array<RuleSet, 6> RULE_SETS{{
    {"geosite-private", "geosite/private.mrs", false},
    {"geoip-private", "geoip/private.mrs", true},
    {"geosite-ads", "geosite/category-ads-all.mrs", false},
    {"geosite-cn", "geosite/cn.mrs", false},
    {"geoip-cn", "geoip/cn.mrs", true},
    {"geosite-non-cn", "geosite/geolocation-!cn.mrs", false},
}};

}  // namespace tovan
