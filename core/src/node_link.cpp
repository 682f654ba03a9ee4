#include "tovan/core/node_link.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovan/core/decimal.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan {

namespace {

// Raw pieces in link order, decoded only when looked up; a lookup takes the
// last piece with its key, so a repeated key keeps its later value.
struct Piece {
  std::string_view raw_key, value;
  std::optional<std::string> decoded_key;  // only for keys with escapes, which are rare
  std::string_view key() const { return decoded_key ? std::string_view(*decoded_key) : raw_key; }
};

// A link's query: its first pieces kept in place, since a link of a large
// list has a dozen at most and each would cost an allocation otherwise.
class Query {
 public:
  Piece& add() { return count_ < first_.size() ? first_[count_++] : more_.emplace_back(); }

  // The last piece with this key.
  const Piece* last(std::string_view key) const {
    for (auto it = more_.rbegin(); it != more_.rend(); ++it) {
      if (is(*it, key)) return &*it;
    }
    for (std::size_t i = count_; i > 0; --i) {
      if (is(first_[i - 1], key)) return &first_[i - 1];
    }
    return nullptr;
  }

 private:
  // Keys differ mostly in their first byte: no library compare for those.
  static bool is(const Piece& p, std::string_view key) {
    const std::string_view k = p.key();
    return k.size() == key.size() && (k.empty() || k[0] == key[0]) && k == key;
  }

  std::array<Piece, 16> first_;
  std::size_t count_ = 0;
  std::vector<Piece> more_;
};

void parse_query(std::string_view query, Query& out) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    Piece& p = out.add();
    p.raw_key = piece.substr(0, eq);
    if (eq != std::string_view::npos) p.value = piece.substr(eq + 1);
    if (p.raw_key.find('%') != std::string_view::npos) p.decoded_key = percent_decode(p.raw_key);
  }
}

std::optional<std::string> lookup(const Query& q, std::string_view key) {
  if (const Piece* p = q.last(key)) return percent_decode(p->value);
  return std::nullopt;
}

// The value when present and non-empty.
std::optional<std::string> non_empty(const Query& q, std::string_view key) {
  auto v = lookup(q, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_true_flag(const Query& q, std::string_view key) {
  const auto v = lookup(q, key);
  return v && (*v == "1" || *v == "true");
}

// Decimal with an optional leading "+", 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto v = parse_u64(text);
  if (!v || *v == 0 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::string> json_member_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

transport::Xhttp xhttp_from(const Query& q) {
  transport::Xhttp x;
  x.path = non_empty(q, "path").value_or("/");
  x.host = non_empty(q, "host");
  x.mode = non_empty(q, "mode");
  if (const auto extra = lookup(q, "extra")) {
    const auto json = nlohmann::json::parse(*extra, nullptr, /*allow_exceptions=*/false);
    if (json.is_object()) {
      if (!x.mode) x.mode = json_member_text(json, "mode");
      x.padding_bytes = json.contains("xPaddingBytes")
                            ? json_member_text(json, "xPaddingBytes")
                            : json_member_text(json, "x_padding_bytes");
    }
  }
  return x;
}

// Fields are filled where the node lies, so a large list moves no node.
using Failure = std::optional<LinkError>;

Failure read_transport(const Query& q, Transport& out) {
  const std::string type = non_empty(q, "type").value_or("tcp");
  if (type == "tcp" || type == "raw") {
    out.emplace<transport::Tcp>();
  } else if (type == "ws") {
    auto& ws = out.emplace<transport::Ws>();
    ws.path = non_empty(q, "path").value_or("/");
    ws.host = non_empty(q, "host");
  } else if (type == "grpc") {
    out.emplace<transport::Grpc>().service_name = lookup(q, "serviceName").value_or("");
  } else if (type == "xhttp" || type == "splithttp") {
    out = xhttp_from(q);
  } else {
    return LinkError::Unsupported;
  }
  return std::nullopt;
}

std::vector<std::string> split_alpn(const Query& q) {
  std::vector<std::string> out;
  const auto v = lookup(q, "alpn");
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Failure read_security(const Query& q, Security& out) {
  const auto sec = lookup(q, "security");
  if (!sec || sec->empty() || *sec == "none") {
    out.emplace<security::None>();
  } else if (*sec == "tls") {
    auto& tls = out.emplace<security::Tls>();
    tls.sni = non_empty(q, "sni");
    tls.fingerprint = non_empty(q, "fp");
    tls.alpn = split_alpn(q);
    tls.insecure = is_true_flag(q, "allowInsecure") || is_true_flag(q, "insecure");
  } else if (*sec == "reality") {
    auto pbk = non_empty(q, "pbk");
    if (!pbk) return LinkError::RealityWithoutPbk;
    auto& reality = out.emplace<security::Reality>();
    reality.sni = non_empty(q, "sni");
    reality.fingerprint = non_empty(q, "fp");
    reality.public_key = std::move(*pbk);
    reality.short_id = non_empty(q, "sid");
  } else {
    return LinkError::Unsupported;
  }
  return std::nullopt;
}

Failure read_vless(std::string_view user, std::string_view port_text, const Query& q, Node& node) {
  std::string uuid = percent_decode(user);
  if (uuid.empty()) return LinkError::NoUuid;
  const auto p = parse_port(port_text);
  if (!p) return LinkError::BadPort;
  node.port = *p;
  auto& v = node.proto.emplace<Vless>();
  v.uuid = std::move(uuid);
  if (auto failed = read_transport(q, v.transport)) return failed;
  if (auto failed = read_security(q, v.security)) return failed;
  v.flow = non_empty(q, "flow");
  return std::nullopt;
}

Failure read_hysteria2(std::string_view user, std::string_view port_text, const Query& q, Node& node) {
  std::string password = percent_decode(user);
  std::string_view first = port_text.substr(0, port_text.find(','));
  first = first.substr(0, first.find('-'));
  const auto p = parse_port(first);
  if (!p) return LinkError::BadPort;
  node.port = *p;
  auto& h = node.proto.emplace<Hysteria2>();
  h.password = std::move(password);
  if (port_text.find_first_of(",-") != std::string_view::npos) h.ports = std::string(port_text);
  h.sni = non_empty(q, "sni");
  h.insecure = is_true_flag(q, "insecure");
  h.obfs = non_empty(q, "obfs");
  h.obfs_password = non_empty(q, "obfs-password");
  return std::nullopt;
}

// Splits at the first `sep`: what precedes stays in `s`, what follows is returned.
std::optional<std::string_view> cut(std::string_view& s, char sep) {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = s.substr(at + 1);
  s = s.substr(0, at);
  return after;
}

}  // namespace

std::string_view link_error_text(LinkError e) {
  switch (e) {
    case LinkError::NoScheme: return "no scheme";
    case LinkError::Unsupported: return "";
    case LinkError::NoUserinfo: return "no userinfo";
    case LinkError::BadIpv6: return "bad ipv6";
    case LinkError::NoPort: return "no port";
    case LinkError::EmptyHost: return "empty host";
    case LinkError::NoUuid: return "no uuid";
    case LinkError::BadPort: return "bad port";
    case LinkError::RealityWithoutPbk: return "reality without pbk";
  }
  return "";
}

std::string percent_decode(std::string_view text) {
  const std::size_t first = text.find('%');
  if (first == std::string_view::npos) return utf8::lossy(text);
  std::string bytes;
  bytes.reserve(text.size());
  bytes.append(text, 0, first);
  for (std::size_t i = first; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit_value(text[i + 1])) >= 0 &&
        (lo = hex_digit_value(text[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Decoded text is nearly always good UTF-8: keep it rather than copy it.
  if (utf8::valid(bytes)) return bytes;
  return utf8::lossy(bytes);
}

std::optional<LinkError> read_node_link(std::string_view line, Node& node) {
  line = utf8::trim(line);
  const auto sep = line.find("://");
  if (sep == std::string_view::npos) return LinkError::NoScheme;
  std::string scheme(line.substr(0, sep));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool vless = scheme == "vless";
  if (!vless && scheme != "hysteria2" && scheme != "hy2") {
    return LinkError::Unsupported;
  }

  std::string_view rest = line.substr(sep + 3);
  const std::string_view name = cut(rest, '#').value_or("");
  const std::string_view query = cut(rest, '?').value_or("");
  cut(rest, '/');  // a path is ignored
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return LinkError::NoUserinfo;
  const std::string_view user = rest.substr(0, at);
  const std::string_view host_port = rest.substr(at + 1);

  std::string_view host, port_text;
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return (LinkError::BadIpv6);
    if (close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return LinkError::NoPort;
    }
    host = host_port.substr(1, close - 1);
    port_text = host_port.substr(close + 2);
  } else {
    const auto colon = host_port.find(':');
    if (colon == std::string_view::npos) return LinkError::NoPort;
    host = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
  }
  if (host.empty()) return LinkError::EmptyHost;

  Query q;
  parse_query(query, q);
  node.name = percent_decode(name);
  node.server = std::string(host);
  return vless ? read_vless(user, port_text, q, node) : read_hysteria2(user, port_text, q, node);
}

tl::expected<Node, LinkError> parse_node_link(std::string_view line) {
  Node node;
  if (auto failed = read_node_link(line, node)) return tl::unexpected(*failed);
  return node;
}

std::string_view node_kind(const Node& node) {
  if (std::holds_alternative<Hysteria2>(node.proto)) return "hy2";
  static constexpr std::string_view kKinds[] = {"vless-tcp", "vless-ws", "vless-xhttp",
                                                "vless-grpc"};
  return kKinds[std::get<Vless>(node.proto).transport.index()];
}

void write_node_identity(const Node& node, std::string& id) {
  std::string_view path;
  if (const auto* v = std::get_if<Vless>(&node.proto)) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, transport::Grpc>) {
            path = t.service_name;
          } else if constexpr (!std::is_same_v<T, transport::Tcp>) {
            path = t.path;
          }
        },
        v->transport);
  }
  // Built by hand: this runs for every node of a large list (de-duplication
  // and proxy names), where a formatted string costs noticeably more.
  const std::string_view kind = node_kind(node);
  char port[8];
  const auto port_end = std::to_chars(port, port + sizeof port, node.port).ptr;
  id.clear();
  id.reserve(kind.size() + node.server.size() + path.size() + 8);
  id.append(kind).append(1, '|').append(node.server).append(1, '|');
  id.append(port, port_end).append(1, '|').append(path);
}

std::string node_identity(const Node& node) {
  std::string id;
  write_node_identity(node, id);
  return id;
}

}  // namespace tovan
