// What the connect flow builds before it starts the core: the node file of a
// large subscription and the configuration with a full list of user rules.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tovan/core/helper_pipe.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/rules.hpp"

namespace tovan {
namespace {

// Builds node i from its index alone, so each run gets the same list. The remainder of i by 3
// picks one of three protocol set-ups, which spreads them evenly. Node 1100 gets the host
// n1100.edge33.example.net, the port 443 + 100 = 543 and, as 1100 % 3 is 2, the Hysteria2 branch.
Node make_node(std::size_t i) {
  Node node;
  node.name = fmt::format("香港 {:05} | 专线", i);
  node.server = fmt::format("n{}.edge{}.example.net", i, i % 97);
  node.port = static_cast<std::uint16_t>(443 + i % 1000);
  switch (i % 3) {
    case 0:
      node.proto = Vless{fmt::format("6f1c0b9e-8a2d-4c3b-9e7f-{:012x}", i), "xtls-rprx-vision", transport::Tcp{},
                         security::Reality{"www.example.com", "chrome", "n6Xq0b1mX9m0sQm8VvYJc2Ok1h7uFz7lJ3aQfP0s2Ww",
                                           "0123abcd"}};
      break;
    case 1:
      node.proto = Vless{fmt::format("0b9e6f1c-8a2d-4c3b-9e7f-{:012x}", i), std::nullopt,
                         transport::Ws{"/ws?ed=2048", "cdn.example.com"},
                         security::Tls{"cdn.example.com", std::nullopt, {"h2", "http/1.1"}, false}};
      break;
    default:
      node.proto = Hysteria2{fmt::format("pw-{:08x}", i), "20000-50000", "hy.example.com", false, "salamander",
                             "obfs-secret"};
  }
  return node;
}

std::vector<CustomRule> make_rules() {
  std::vector<CustomRule> rules;
  // The bound is the list's size, not i: a text that is refused or not inserted costs one more
  // turn. The loop ends only once enough texts have been accepted.
  for (std::size_t i = 0; rules.size() < max_custom_rules; ++i) {
    std::string text = i % 3 == 0   ? fmt::format("site{}.example.org", i)
                       : i % 3 == 1 ? fmt::format("10.{}.{}.0/24", i / 256, i % 256)
                                    : fmt::format("2001:db8:{:x}::/48", i);
    auto rule = parse_rule_input(text, static_cast<Action>(i % 3));
    if (rule) (void)insert_rule(rules, *rule);
  }
  return rules;
}

// Times both builds together for N nodes; the nodes, rules and names are made before the loop and
// stay out of the time. The rule list is the same at every N, so its share is a constant beside
// the part that grows with the nodes.
void BM_ConfigAndNodeFile(benchmark::State& state) {
  std::vector<Node> nodes;
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i) nodes.push_back(make_node(i));
  const auto rules = make_rules();
  const CoreOptions options{"127.0.0.1:49152", "0123456789abcdef0123456789abcdef", 49153, 17890, true};
  const std::optional<std::string> mirror = "https://mirror.example.net/morvek-updates/rules";
  // The engine knows the line names from when it applied the list.
  std::vector<std::string> names;
  for (const Node& node : nodes) names.push_back(proxy_id(node));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string node_file = build_provider_file(nodes, names);
    // names.front() needs at least one node; the smallest size registered below is 100.
    std::string config = build_mihomo_config(options, names.front(), rules, true, true, mirror);
    // Overwritten at each turn, so the counter reports one turn's output, not a sum.
    bytes = node_file.size() + config.size();
    benchmark::DoNotOptimize(node_file);
    benchmark::DoNotOptimize(config);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["rules"] = static_cast<double>(rules.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConfigAndNodeFile)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The start request's line the app writes to the helper's pipe: the
// configuration and the node file as JSON strings, escapes and all.
void BM_StartRequestLine(benchmark::State& state) {
  std::vector<Node> nodes;
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i) nodes.push_back(make_node(i));
  const CoreOptions options{"127.0.0.1:49152", "0123456789abcdef0123456789abcdef", 49153, 17890, true};
  // Built once, ahead of the loop, so the time covers only helper_request_line turning the
  // finished request into its line.
  const Request start{request::Start{build_mihomo_config(options, proxy_id(nodes.front()), make_rules(), true, true,
                                                         std::nullopt),
                                     build_provider_file(nodes)}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line = helper_request_line(start);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StartRequestLine)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Takes no node count, since the configuration is built from a line name and the rules, not from
// the node list.
void BM_ConfigOnly(benchmark::State& state) {
  const auto rules = make_rules();
  const CoreOptions options{"127.0.0.1:49152", "0123456789abcdef0123456789abcdef", 49153, 17890, true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_mihomo_config(options, "t-0123456789", rules, true, true, std::nullopt));
  }
}
BENCHMARK(BM_ConfigOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovan
