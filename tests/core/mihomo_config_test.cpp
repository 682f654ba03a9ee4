/*
 * Checks the configuration text built from options, custom rules, two switches and an optional
 * mirror. Two golden files fix the exact output, while other tests parse it and look at single
 * parts. The text has to be JSON that a YAML parser reads as the same tree, so a shared helper
 * loads it both ways and compares the results. The last test calls the rule provider functions
 * directly.
 */
#include "tovan/core/mihomo_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tovan/core/endpoints.hpp"
#include "tovan/core/rules.hpp"

#include "../support/temp_dir.hpp"

namespace tovan {
namespace {

using Json = nlohmann::json;

const std::string data_dir = std::string(TOVAN_TEST_DATA) + "/config/";

// Fixed values keep the output equal from run to run, as the golden files need. By default there
// is no direct port and tun is on.
CoreOptions plain_options() { return {"127.0.0.1:49152", "0123456789abcdef0123456789abcdef", std::nullopt, 17890, true}; }

// Covers the three actions with domains, IPv4 and IPv6 ranges, an IPv4-mapped range and a single
// host, plus one disabled rule at the end.
std::vector<CustomRule> every_kind_of_rule() {
  return {
      {matcher::Domain{"shop.test"}, Action::Direct, true},
      {matcher::Domain{"video.test"}, Action::Proxy, true},
      {matcher::Domain{"ads.test"}, Action::Reject, true},
      {matcher::Ip{"10.0.0.0/8"}, Action::Direct, true},
      {matcher::Ip{"2001:db8::/32"}, Action::Proxy, true},
      {matcher::Ip{"::ffff:192.0.2.0/120"}, Action::Reject, true},
      {matcher::Ip{"198.51.100.7/32"}, Action::Reject, true},
      {matcher::Domain{"paused.test"}, Action::Direct, false},
  };
}

// TOVAN_UPDATE_GOLDEN=1 rewrites the golden file instead of comparing.
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = data_dir + name;
  // Only the presence of the variable counts, so even 0 rewrites the file, and nothing is compared
  // in that run.
  if (std::getenv("TOVAN_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, tovan::testing::slurp(path)) << "golden " << path;
}

TEST(MihomoConfig, WithNoOptionsMatchesGolden) {
  CoreOptions options = plain_options();
  expect_golden("no-options.json", build_mihomo_config(options, std::nullopt, {}, true, false, std::nullopt));
}

TEST(MihomoConfig, WithEveryOptionMatchesGolden) {
  CoreOptions options = plain_options();
  options.direct_port = 49153;
  const std::string mirror = fmt::format("https://{}/morvek-updates/rules/", endpoints::control_host);
  expect_golden("every-option.json",
                build_mihomo_config(options, "t-0123456789", every_kind_of_rule(), false, true, mirror));
}

// Reads a YAML tree into JSON values: quoted scalars are strings, plain ones
// must be JSON literals. Anything else comes out as a marker that cannot match.
Json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json object = Json::object();
      // Member order does not matter to the comparison, since a JSON object here keeps its keys
      // sorted.
      for (const auto& member : node) object[member.first.as<std::string>()] = yaml_to_json(member.second);
      return object;
    }
    case YAML::NodeType::Sequence: {
      Json array = Json::array();
      for (const auto& element : node) array.push_back(yaml_to_json(element));
      return array;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // yaml-cpp tags quoted scalars with an exclamation mark. This has to come before the literal
      // checks, or a quoted "true" or "17890" would turn into a boolean or a number and no longer
      // match the JSON string.
      if (node.Tag() == "!") return text;
      if (text == "true" || text == "false") return text == "true";
      // Digits only, so -1 or 1.5 falls through to the marker. The signed result still equals the
      // unsigned number from the JSON parser, as the library compares integers by value.
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return std::stoll(text);
      return "<plain scalar " + text + ">";
    }
    default:
      return nullptr;
  }
}

void expect_same_tree_as_yaml(const std::string& text) {
  Json as_json = Json::parse(text);
  YAML::Node as_yaml;
  // A failed assertion leaves only this helper, so a caller's loop goes on to its next
  // combination.
  ASSERT_NO_THROW(as_yaml = YAML::Load(text)) << text;
  EXPECT_EQ(yaml_to_json(as_yaml), as_json) << text;
}

TEST(MihomoConfig, EveryCombinationReadsAsTheSameYamlTree) {
  // Each bit turns on one input, except that bit 16 brings in both the custom rules and the second
  // switch. For example, 21 is 16 + 4 + 1: rules with that switch, a preferred line and tun, but
  // no direct port or mirror.
  for (int bits = 0; bits < 64; ++bits) {
    CoreOptions options = plain_options();
    options.tun = bits & 1;
    if (bits & 2) options.direct_port = 65535;
    std::optional<std::string> preferred = bits & 4 ? std::optional<std::string>("t-abcdef0123") : std::nullopt;
    std::optional<std::string> mirror = bits & 8 ? std::optional<std::string>("https://m.test/rules") : std::nullopt;
    auto rules = bits & 16 ? every_kind_of_rule() : std::vector<CustomRule>{};
    SCOPED_TRACE(bits);
    expect_same_tree_as_yaml(build_mihomo_config(options, preferred, rules, bits & 32, bits & 16, mirror));
  }
}

TEST(MihomoConfig, EscapesTextTheWayJsonAndYamlBothRead) {
  CoreOptions options = plain_options();
  // Mixes characters that JSON must escape with ones that would start a comment, a mapping or a
  // list in unquoted YAML.
  options.secret = "q\"b\\s/\x01\t\n中文 #: - [x]";
  const std::string text = build_mihomo_config(options, "line: 'one' & {two}", {}, false, false, "https://镜像.test/");
  EXPECT_THAT(text, ::testing::HasSubstr(R"("secret": "q\"b\\s/\u0001\t\n中文 #: - [x]")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("url": "https://镜像.test/geoip-cn.mrs")"));
  expect_same_tree_as_yaml(text);

  // Broken UTF-8 from a caller does not throw.
  options.secret = "\xff\xfe";
  EXPECT_THAT(build_mihomo_config(options, std::nullopt, {}, false, false, std::nullopt),
              ::testing::HasSubstr("\"secret\": \"\uFFFD\uFFFD\""));
}

TEST(MihomoConfig, TovanGroupNamesThePreferredLineOnlyWhenThereIsOne) {
  Json without = Json::parse(build_mihomo_config(plain_options(), std::nullopt, {}, true, true, std::nullopt));
  // Comparing the whole object also proves that no default-selected key is present.
  EXPECT_EQ(without["proxy-groups"][0], Json::parse(R"({"name": "TOVAN", "type": "select", "use": ["tovan"]})"));
  Json with = Json::parse(build_mihomo_config(plain_options(), "t-0000000001", {}, true, true, std::nullopt));
  EXPECT_EQ(with["proxy-groups"][0]["default-selected"], "t-0000000001");
}

TEST(MihomoConfig, ListenersAndTunFollowTheOptions) {
  CoreOptions options = plain_options();
  options.tun = false;
  const std::string without = build_mihomo_config(options, std::nullopt, {}, false, false, std::nullopt);
  EXPECT_THAT(without, ::testing::HasSubstr("\n  \"listeners\": [],\n"));
  Json tun_off = Json::parse(without)["tun"];

  options.tun = true;
  options.direct_port = 1;
  Json with = Json::parse(build_mihomo_config(options, std::nullopt, {}, false, false, std::nullopt));
  EXPECT_EQ(with["listeners"], Json::parse(R"([{"listen": "127.0.0.1", "name": "morvek-direct", "port": 1,
                                                "proxy": "DIRECT", "type": "http"}])"));
  EXPECT_EQ(tun_off["enable"], false);
  EXPECT_EQ(with["tun"]["enable"], true);
  // With enable removed the two sections must be equal: switching tun off changes that one key and
  // leaves the rest in place.
  tun_off.erase("enable");
  with["tun"].erase("enable");
  EXPECT_EQ(tun_off, with["tun"]);
}

TEST(MihomoConfig, RulesComeFromTheRuleListAndSwitches) {
  Json config = Json::parse(build_mihomo_config(plain_options(), std::nullopt, every_kind_of_rule(), true, true,
                                                std::nullopt));
  EXPECT_EQ(config["rules"], Json(render_rules(every_kind_of_rule(), true, true)));
  Json bare = Json::parse(build_mihomo_config(plain_options(), std::nullopt, {}, false, false, std::nullopt));
  EXPECT_EQ(bare["rules"].size(), 4u);
}

TEST(RuleProviders, UseTheMirrorByNameOrTheDefaultLocationByPath) {
  const std::string default_base =
      fmt::format("https://{}/MetaCubeX/meta-rules-dat/meta/geo", endpoints::raw_file_host);
  // One row has two file names: the default location uses geolocation-!cn and the mirror
  // geosite-non-cn.
  EXPECT_EQ(rule_provider_url(RULE_SETS[5], std::nullopt), default_base + "/geosite/geolocation-!cn.mrs");
  EXPECT_EQ(rule_provider_url(RULE_SETS[5], "https://m.test/rules"), "https://m.test/rules/geosite-non-cn.mrs");
  EXPECT_EQ(rule_provider_url(RULE_SETS[5], "https://m.test/rules///"), "https://m.test/rules/geosite-non-cn.mrs");
  // All trailing slashes are stripped, so this mirror becomes an empty base. It still counts as
  // given and does not fall back to the default location.
  EXPECT_EQ(rule_provider_url(RULE_SETS[0], "///"), "/geosite-private.mrs");
  EXPECT_EQ(rule_set_url("https://m.test/morvek-updates/rules"), "https://m.test/morvek-updates/rules/geosite-cn.mrs");

  for (const auto& mirror : {std::optional<std::string>(), std::optional<std::string>("https://m.test/rules/")}) {
    Json providers = rule_providers(mirror);
    // Equal sizes together with the lookup by name below leave no room for an extra provider, as
    // long as row names differ.
    ASSERT_EQ(providers.size(), RULE_SETS.size());
    for (const auto& row : RULE_SETS) {
      const Json& entry = providers.at(std::string(row.name));
      EXPECT_EQ(entry["proxy"], mirror ? "CTRL" : "TOVAN") << row.name;
      EXPECT_EQ(entry["url"], rule_provider_url(row, mirror)) << row.name;
      EXPECT_EQ(entry["behavior"], row.is_ip ? "ipcidr" : "domain") << row.name;
      EXPECT_EQ(entry["path"], fmt::format("./rules/{}.mrs", row.name));
    }
  }
}

}  // namespace
}  // namespace tovan
