#pragma once
// Node links of a subscription body (vless://, hysteria2://, hy2://) and the
// identity that tells two nodes apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/node.hpp"

namespace tovan {

enum class LinkError : std::uint8_t {
  NoScheme,
  Unsupported,  // scheme, transport or security this client does not speak
  NoUserinfo,
  BadIpv6,
  NoPort,
  EmptyHost,
  NoUuid,
  BadPort,
  RealityWithoutPbk,
};

// "no scheme", "bad port", ...; empty for Unsupported.
std::string_view link_error_text(LinkError e);

tl::expected<Node, LinkError> parse_node_link(std::string_view line);
// The same into `node` (a new node, such as the end of the list it goes to):
// the error, or nothing when the link was read. A failed read leaves `node`
// half filled.
std::optional<LinkError> read_node_link(std::string_view line, Node& node);

// "%XX" becomes the byte; any other "%" and "+" stay. Invalid UTF-8 in the
// result is replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// "hy2", "vless-tcp", "vless-ws", "vless-xhttp" or "vless-grpc".
std::string_view node_kind(const Node& node);

// kind|server|port|path: equal identities are the same line.
std::string node_identity(const Node& node);
// The same into `id`, whose earlier content is dropped: a loop over many
// nodes reuses one buffer.
void write_node_identity(const Node& node, std::string& id);

}  // namespace tovan
