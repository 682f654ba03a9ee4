#pragma once
// The proxy core's node file (nodes.yaml) and the proxy names under which the
// core, its configuration and the engine know each line.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/json_value.hpp"
#include "tovan/core/node.hpp"

namespace tovan {

// "t-" and 10 hex digits of the SHA-256 of the node's identity.
std::string proxy_id(const Node& node);
// The proxy names of a list, in node order.
std::vector<std::string> proxy_ids(const std::vector<Node>& nodes);

// The node's proxy map, its members in ascending byte order of their keys.
json::Value node_to_proxy(const Node& node);

// {"proxies": [...]} as pretty JSON (two-space indent, sorted keys, no final
// line feed), which the core reads as YAML.
std::string build_provider_file(const std::vector<Node>& nodes);
// The same with the nodes' proxy names already at hand, one per node in node
// order (as proxy_id gives them), so that none is hashed again.
std::string build_provider_file(const std::vector<Node>& nodes, std::span<const std::string> names);

// True for the Zstandard frame magic 28 B5 2F FD at the start.
bool is_zstd_frame(std::string_view bytes);

}  // namespace tovan
