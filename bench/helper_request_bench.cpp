// What the helper does with the app's "start" request before the core runs:
// read the line with the node file and the configuration of N nodes.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tovan/core/helper_pipe.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/request.hpp"

namespace tovan {
namespace {

Node make_node(std::size_t i) {
  Node node;
  node.name = fmt::format("香港 {:05} | 专线", i);
  node.server = fmt::format("n{}.edge{}.example.net", i, i % 97);
  node.port = static_cast<std::uint16_t>(443 + i % 1000);
  if (i % 2 == 0) {
    node.proto = Vless{fmt::format("6f1c0b9e-8a2d-4c3b-9e7f-{:012x}", i), "xtls-rprx-vision", transport::Tcp{},
                       security::Reality{"www.example.com", "chrome", "n6Xq0b1mX9m0sQm8VvYJc2Ok1h7uFz7lJ3aQfP0s2Ww",
                                         "0123abcd"}};
  } else {
    node.proto = Hysteria2{fmt::format("pw-{:08x}", i), "20000-50000", "hy.example.com", false, "salamander",
                           "obfs-secret"};
  }
  return node;
}

std::string start_line(std::size_t count) {
  std::vector<Node> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) nodes.push_back(make_node(i));
  const CoreOptions options{"127.0.0.1:49152", "0123456789abcdef0123456789abcdef", 49153, 17890, true};
  request::Start start{build_mihomo_config(options, proxy_id(nodes.front()), {}, true, true, std::nullopt),
                       build_provider_file(nodes)};
  std::string line = helper_request_line(Request{std::move(start)});
  line.pop_back();  // the helper parses the line without its line feed
  return line;
}

void BM_ReadStartRequest(benchmark::State& state) {
  const std::string line = start_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto request = helper::parse_request(line);
    if (!request) {
      state.SkipWithError("request refused");
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.SetComplexityN(state.range(0));
}
// 10,000 nodes make a line of about 4 MB; the helper takes at most 8 MiB.
BENCHMARK(BM_ReadStartRequest)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(18000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace tovan
