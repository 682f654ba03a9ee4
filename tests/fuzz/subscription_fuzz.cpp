// Subscription bodies and node links from anywhere: nothing may crash, and
// whatever decodes must write a node file that reads back as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovan/core/json.hpp"
#include "tovan/core/node_link.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/subscription.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_nodes(const std::vector<tovan::Node>& nodes) {
  for (const tovan::Node& n : nodes) {
    check(n.port != 0);
    check(!n.server.empty());
    check(tovan::proxy_id(n).size() == 12);
  }
  const std::string file = tovan::build_provider_file(nodes);
  const auto parsed = tovan::json::parse_strict(file);
  check(parsed.has_value());
  check(parsed->find("proxies")->if_array()->size() == nodes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto nodes = tovan::decode_subscription(input)) {
    check(!nodes->empty());
    check_nodes(*nodes);
  }
  if (auto node = tovan::parse_node_link(input)) check_nodes({*node});

  const auto fetched = tovan::read_subscription_response(200, {}, input, 0);
  if (fetched) check_nodes(fetched->nodes);
  return 0;
}
