/*
 * Builds the whole configuration of the mihomo core as one JSON text. Small helpers each return a
 * section, and build_mihomo_config joins them with the caller's options and the rendered rules.
 * Sections refer to each other by name, so group, provider and listener names come from shared
 * constants. Nodes come from a local file, while rule sets are downloaded through one of the two
 * proxy groups.
 */
#include "tovan/core/mihomo_config.hpp"

#include <fmt/format.h>

#include "tovan/core/endpoints.hpp"
#include "tovan/core/rules.hpp"

namespace tovan {
namespace {

using Json = nlohmann::json;

constexpr std::string_view loopback = "127.0.0.1";
constexpr std::string_view rule_sets_repo_path = "/MetaCubeX/meta-rules-dat/meta/geo";

// The first server is an IP literal, and the host name of the second is resolved through the plain
// servers in default-nameserver.
std::vector<std::string> direct_doh_servers() {
  return {"https://223.5.5.5/dns-query", fmt::format("https://{}/dns-query", endpoints::second_doh_host)};
}

// The proxy-server-nameserver entry resolves node host names without the proxy, since a lookup
// through it would need a node that is already connected. In nameserver-policy, the part after "#"
// names the group that carries the query. The rule set is picked by index 5, so reordering
// RULE_SETS changes which names go there.
Json dns_section() {
  return {
      {"default-nameserver", {"223.5.5.5", "119.29.29.29"}},
      {"enable", true},
      {"enhanced-mode", "fake-ip"},
      {"fake-ip-filter",
       {"*.lan", "+.local", fmt::format("+.{}", endpoints::ncsi_test_domain),
        fmt::format("+.{}", endpoints::ncsi_status_domain)}},
      {"fake-ip-range", "198.18.0.1/16"},
      {"ipv6", true},
      {"nameserver", direct_doh_servers()},
      {"nameserver-policy",
       {{fmt::format("rule-set:{}", RULE_SETS[5].name),
         {fmt::format("https://1.1.1.1/dns-query#{}", group_tovan),
          fmt::format("https://8.8.8.8/dns-query#{}", group_tovan)}}}},
      {"proxy-server-nameserver", direct_doh_servers()},
  };
}

Json tun_section(bool enable) {
  return {
      {"auto-detect-interface", true},
      {"auto-route", true},
      {"dns-hijack", Json::array({"any:53"})},
      {"enable", enable},
      {"stack", "mixed"},
      {"strict-route", true},
  };
}

Json proxy_groups(const std::optional<std::string>& preferred_proxy) {
  Json tovan = {{"name", group_tovan}, {"type", "select"}, {"use", Json::array({provider_tovan})}};
  // The key is left out when there is no preference. The profile has store-selected off, so the
  // core does not restore an earlier choice by itself.
  if (preferred_proxy) tovan["default-selected"] = *preferred_proxy;
  // A fallback group uses its first member that passes the health check, so the order matters: the
  // proxy group first, a direct connection only when that fails.
  Json ctrl = {
      {"interval", 300},
      {"name", group_ctrl},
      {"proxies", {group_tovan, target_direct}},
      {"type", "fallback"},
      {"url", health_check_url()},
  };
  return Json::array({std::move(tovan), std::move(ctrl)});
}

Json proxy_providers() {
  Json health_check = {{"enable", false}, {"interval", 0}, {"url", health_check_url()}};
  return {{provider_tovan, {{"health-check", std::move(health_check)}, {"path", "./nodes.yaml"}, {"type", "file"}}}};
}

Json listeners(const std::optional<std::uint16_t>& direct_port) {
  // Starting from an explicit array makes the section [] rather than null when no direct port is
  // given.
  Json list = Json::array();
  // Requests to this extra loopback port go to the direct target without passing through the
  // rules.
  if (direct_port) {
    list.push_back({
        {"listen", loopback},
        {"name", listener_direct},
        {"port", *direct_port},
        {"proxy", target_direct},
        {"type", "http"},
    });
  }
  return list;
}

}  // namespace

std::string health_check_url() { return fmt::format("http://{}/generate_204", endpoints::probe_host_1); }

std::string rule_provider_url(const RuleSet& row, const std::optional<std::string>& mirror_base) {
  if (!mirror_base)
    return fmt::format("https://{}{}/{}", endpoints::raw_file_host, rule_sets_repo_path, row.upstream_path);
  // Trailing slashes are dropped so the join yields exactly one: a base ending in "sets//" gives
  // "sets/" plus the name. A mirror holds the files flat by rule-set name, unlike the upstream
  // path.
  std::string_view base = *mirror_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}.mrs", base, row.name);
}

std::string rule_set_url(std::string_view mirror_base) {
  return rule_provider_url(RULE_SETS[3], std::string(mirror_base));
}

Json rule_providers(const std::optional<std::string>& mirror_base) {
  Json providers = Json::object();
  for (const auto& row : RULE_SETS) {
    // With a mirror the download uses the control group, which can fall back to direct; without
    // one it goes through the proxy group only. The local path depends on the name alone, so
    // changing the mirror keeps the same file.
    providers[std::string(row.name)] = {
        {"behavior", row.is_ip ? "ipcidr" : "domain"},
        {"format", "mrs"},
        {"interval", 86400},
        {"path", fmt::format("./rules/{}.mrs", row.name)},
        {"proxy", mirror_base ? group_ctrl : group_tovan},
        {"type", "http"},
        {"url", rule_provider_url(row, mirror_base)},
    };
  }
  return providers;
}

std::string build_mihomo_config(const CoreOptions& options, const std::optional<std::string>& preferred_proxy,
                                const std::vector<CustomRule>& rules, bool cn_direct, bool block_ads,
                                const std::optional<std::string>& mirror_base) {
  Json config = {
      // Only this machine may reach the core: no LAN access, loopback listeners.
      {"allow-lan", false},
      {"bind-address", loopback},
      {"dns", dns_section()},
      {"external-controller", options.controller_addr},
      {"find-process-mode", "off"},
      {"ipv6", true},
      {"listeners", listeners(options.direct_port)},
      {"log-level", "warning"},
      {"mixed-port", options.mixed_port},
      {"mode", "rule"},
      {"profile", {{"store-fake-ip", false}, {"store-selected", false}}},
      {"proxy-groups", proxy_groups(preferred_proxy)},
      {"proxy-providers", proxy_providers()},
      {"rule-providers", rule_providers(mirror_base)},
      {"rules", render_rules(rules, cn_direct, block_ads)},
      {"secret", options.secret},
      {"tun", tun_section(options.tun)},
      {"unified-delay", true},
  };
  // Invalid UTF-8 in a caller's text becomes U+FFFD instead of throwing.
  return config.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovan
