/*
 * Reads vless and hysteria2 share links into a Node and builds the text by which nodes are
 * compared. read_node_link cuts the line into views, indexes the query once and hands both to the
 * reader for the scheme. That reader fills the caller's node in place, so after an error the node
 * may be partly written; parse_node_link hides this by returning the node only on success. The
 * views and the Query point into the line, which must stay alive during the call, while the node
 * holds its own copies.
 */
#include "tovan/core/node_link.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ascii.hpp"
#include "tovan/core/decimal.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan {

namespace {

// The query keys a link is read for. Each piece is sorted to its key once,
// so a lookup costs nothing however long the query.
enum class Key : std::uint8_t {
  // Count must stay last because it sizes the value table. Each key also takes one bit of a 32-bit
  // mask, so there is room for 32 keys.
  Type, Path, Host, Mode, Extra, ServiceName, Security, Sni, Fp, Alpn, AllowInsecure,
  Insecure, Pbk, Sid, Flow, Obfs, ObfsPassword, Count
};

// `k` is `word`, compared without a library call: keys are tiny.
template <std::size_t N>
bool is(std::string_view k, const char (&word)[N]) {
  // N includes the terminating zero, hence N - 1. The size test comes first so that memcmp stays
  // inside k.
  return k.size() == N - 1 && std::memcmp(k.data(), word, N - 1) == 0;
}

// The length picks the few words worth comparing, so a new key must go under the case of its own
// length or it will not be found. Case matters, and an unknown key gives no value.
std::optional<Key> key_of(std::string_view k) {
  using enum Key;
  switch (k.size()) {
    case 2:
      if (is(k, "fp")) return Fp;
      break;
    case 3:
      if (is(k, "sni")) return Sni;
      if (is(k, "pbk")) return Pbk;
      if (is(k, "sid")) return Sid;
      break;
    case 4:
      if (is(k, "type")) return Type;
      if (is(k, "path")) return Path;
      if (is(k, "host")) return Host;
      if (is(k, "mode")) return Mode;
      if (is(k, "alpn")) return Alpn;
      if (is(k, "flow")) return Flow;
      if (is(k, "obfs")) return Obfs;
      break;
    case 5:
      if (is(k, "extra")) return Extra;
      break;
    case 8:
      if (is(k, "security")) return Security;
      if (is(k, "insecure")) return Insecure;
      break;
    case 11:
      if (is(k, "serviceName")) return ServiceName;
      break;
    case 13:
      if (is(k, "allowInsecure")) return AllowInsecure;
      if (is(k, "obfs-password")) return ObfsPassword;
      break;
    default:
      break;
  }
  return std::nullopt;
}

constexpr std::array<bool, 256> kQueryStops = [] {
  std::array<bool, 256> t{};
  // These are the bytes at which the query scan must stop; it runs past all others without a
  // branch on each kind.
  t['&'] = t['='] = t['%'] = true;
  return t;
}();

// A link's query: the raw value of the last piece with each key, since a
// repeated key keeps its later value. Values are decoded only when read.
class Query {
 public:
  // `valid` says the query is good UTF-8, so that a value without escapes
  // is its own text.
  Query(std::string_view query, bool valid) : valid_(valid) {
    // start is where the current piece begins, and eq is the place of its first "=" in the whole
    // query.
    std::size_t start = 0;
    std::size_t eq = std::string_view::npos;
    bool escaped_key = false;
    // For "type=ws&path=%2Fa" the scan stops at 4 and sets eq, then at 7 takes "type=ws" with eq
    // 4. The next piece starts at 8 with eq at 12, and the "%" after it changes nothing.
    for (std::size_t i = 0;; ++i) {
      while (i < query.size() && !kQueryStops[static_cast<unsigned char>(query[i])]) ++i;
      // The end of the query acts as a closing "&", so the last piece is taken by the same branch.
      const char c = i < query.size() ? query[i] : '&';
      if (c == '&') {
        // Empty pieces, as in "a=1&&b=2", are skipped. eq becomes relative to the piece, but npos
        // is passed as it is, because subtracting start would turn it into an ordinary offset.
        if (i > start) take(query.substr(start, i - start), eq == std::string_view::npos ? eq : eq - start, escaped_key);
        if (i >= query.size()) break;
        start = i + 1;
        eq = std::string_view::npos;
        escaped_key = false;
      } else if (eq == std::string_view::npos) {
        // Only the first "=" separates, so "a=b=c" has the value "b=c".
        if (c == '=') eq = i;
        else escaped_key = true;  // '%' in the key
      }
    }
  }

  // This test must come before any read of raw_, whose entries hold nothing defined until their
  // bit is set.
  bool has(Key k) const { return present_ >> static_cast<unsigned>(k) & 1U; }

  // The decoded value.
  std::optional<std::string> decoded(Key k) const {
    if (!has(k)) return std::nullopt;
    const std::string_view raw = this->raw(k);
    // The query is cut only at ASCII bytes, so a part of valid UTF-8 is valid too and can be
    // returned without another check.
    if (valid_ && raw.find('%') == std::string_view::npos) return std::string(raw);
    return percent_decode(raw);
  }

  // The same in place when it needs no decoding, else in `buf`.
  std::optional<std::string_view> text(Key k, std::string& buf) const {
    if (!has(k)) return std::nullopt;
    const std::string_view raw = this->raw(k);
    if (valid_ && raw.find('%') == std::string_view::npos) return raw;
    // The returned view may point into buf, so the caller must keep buf alive and unchanged while
    // it uses the view.
    buf = percent_decode(raw);
    return std::string_view(buf);
  }

 private:
  void take(std::string_view piece, std::size_t eq, bool escaped_key) {
    const std::string_view raw_key = piece.substr(0, eq);
    // Decoding allocates, so it is done only for the rare key that contains an escape.
    const auto key = escaped_key ? key_of(percent_decode(raw_key)) : key_of(raw_key);
    if (!key) return;
    // A piece without "=" counts as present with an empty value.
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Overwriting lets the later value win even when it is empty: "sni=a&sni=" ends up empty,
    // which non_empty treats as absent.
    raw_[static_cast<std::size_t>(*key)] = {value.data(), value.size()};
    present_ |= 1U << static_cast<unsigned>(*key);
  }

  std::string_view raw(Key k) const {
    const Span& s = raw_[static_cast<std::size_t>(k)];
    return {s.data, s.size};
  }

  // Left unset until a piece sets it (`present_` says which are): a link
  // reads a few of these, and clearing all of them cost more.
  struct Span {
    const char* data;
    std::size_t size;
  };
  Span raw_[static_cast<std::size_t>(Key::Count)];
  std::uint32_t present_ = 0;
  bool valid_;
};

// The value when present and non-empty.
std::optional<std::string> non_empty(const Query& q, Key key) {
  auto v = q.decoded(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The value when present and non-empty, else `otherwise`.
std::string_view non_empty_or(const Query& q, Key key, std::string& buf, std::string_view otherwise) {
  const auto v = q.text(key, buf);
  return v && !v->empty() ? *v : otherwise;
}

bool is_true_flag(const Query& q, Key key) {
  std::string buf;
  const auto v = q.text(key, buf);
  // Only the exact texts "1" and "true" switch a flag on; "True" or "yes" leaves it off.
  return v && (is(*v, "1") || is(*v, "true"));
}

// Decimal with an optional leading "+", 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto v = parse_u64(text);
  if (!v || *v == 0 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The top-level members of `extra` that an xhttp line takes, read from the
// parser's events: a tree of the object would cost more than the rest of
// the link. A member is text when it is a string or a number (as written
// back by the parser); a repeated member keeps its later value.
class ExtraMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // present without text means the member was there but held null, a boolean, an object or an
  // array.
  struct Member {
    bool present = false;
    std::optional<std::string> text;
  };
  Member mode, padding_bytes, padding_bytes_snake;
  bool object = false;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t v) override { return value(nlohmann::json(v).dump()); }
  bool number_unsigned(number_unsigned_t v) override { return value(nlohmann::json(v).dump()); }
  bool number_float(number_float_t v, const string_t&) override { return value(nlohmann::json(v).dump()); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is directly inside the outermost value, so a "mode" in a nested object is not taken.
    // Other keys reset member_ to null, which makes value drop what follows them.
    if (depth_ == 1) {
      member_ = k == "mode" ? &mode
                : k == "xPaddingBytes" ? &padding_bytes
                : k == "x_padding_bytes" ? &padding_bytes_snake
                                       : nullptr;
    }
    return true;
  }
  // Returning false stops the parser and makes sax_parse report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(std::optional<std::string> text) {
    // member_ points into this same object, so the object must not be copied or moved while
    // parsing.
    if (depth_ == 1 && member_) *member_ = {true, std::move(text)};
    return true;
  }
  bool open(bool is_object) {
    // A nested container is recorded as a member without text, and this has to happen before
    // depth_ grows, since value acts only at depth 1.
    if (depth_ == 0) object = is_object;
    else value(std::nullopt);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Member* member_ = nullptr;
};

// What an xhttp line takes from its `extra` text.
struct ExtraSettings {
  bool read = false;  // an object
  std::optional<std::string> mode, padding_bytes;
};

ExtraSettings read_extra(const std::string& text) {
  ExtraMembers m;
  // Text that is not valid JSON, or whose outermost value is not an object, gives the default
  // result with read false, and the link is still accepted.
  if (!nlohmann::json::sax_parse(text, &m) || !m.object) return {};
  // The camel-case member wins whenever it is present, even if it holds no text; the snake-case
  // one counts only when the other is missing.
  return {true, std::move(m.mode.text),
          m.padding_bytes.present ? std::move(m.padding_bytes.text) : std::move(m.padding_bytes_snake.text)};
}

transport::Xhttp xhttp_from(const Query& q) {
  transport::Xhttp x;
  x.path = non_empty(q, Key::Path).value_or("/");
  x.host = non_empty(q, Key::Host);
  x.mode = non_empty(q, Key::Mode);
  if (const auto extra = q.decoded(Key::Extra)) {
    // The lines of a list mostly share one `extra`: it is read once.
    thread_local std::string last_text;
    // Each thread has its own cache, so no lock is needed.
    thread_local ExtraSettings last;
    if (*extra != last_text) {
      last = read_extra(*extra);
      last_text = *extra;
    }
    if (last.read) {
      // A mode in the query itself wins over the one in extra. The cached values are copied, not
      // moved, because the next line may use them again.
      if (!x.mode) x.mode = last.mode;
      x.padding_bytes = last.padding_bytes;
    }
  }
  return x;
}

// Fields are filled where the node lies, so a large list moves no node.
using Failure = std::optional<LinkError>;

// Returns nothing on success. A missing or empty type means tcp, and an unknown one rejects the
// link.
Failure read_transport(const Query& q, Transport& out) {
  std::string buf;
  const std::string_view type = non_empty_or(q, Key::Type, buf, "tcp");
  if (is(type, "tcp") || is(type, "raw")) {
    out.emplace<transport::Tcp>();
  } else if (is(type, "ws")) {
    auto& ws = out.emplace<transport::Ws>();
    ws.path = non_empty(q, Key::Path).value_or("/");
    ws.host = non_empty(q, Key::Host);
  } else if (is(type, "grpc")) {
    // A missing service name becomes empty text rather than an error.
    out.emplace<transport::Grpc>().service_name = q.decoded(Key::ServiceName).value_or("");
  } else if (is(type, "xhttp") || is(type, "splithttp")) {
    out = xhttp_from(q);
  } else {
    return LinkError::Unsupported;
  }
  return std::nullopt;
}

// Empty pieces are dropped, so "h2,,http/1.1" gives two entries; a missing key gives an empty
// list.
std::vector<std::string> split_alpn(const Query& q) {
  std::vector<std::string> out;
  const auto v = q.decoded(Key::Alpn);
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma, substr takes the whole rest, and the loop ends after this piece.
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Failure read_security(const Query& q, Security& out) {
  std::string buf;
  const auto sec = q.text(Key::Security, buf);
  // A link without a security key is read as one without TLS.
  if (!sec || sec->empty() || is(*sec, "none")) {
    out.emplace<security::None>();
  } else if (is(*sec, "tls")) {
    auto& tls = out.emplace<security::Tls>();
    tls.sni = non_empty(q, Key::Sni);
    tls.fingerprint = non_empty(q, Key::Fp);
    tls.alpn = split_alpn(q);
    // Both spellings are accepted, and either one is enough to turn the flag on.
    tls.insecure = is_true_flag(q, Key::AllowInsecure) || is_true_flag(q, Key::Insecure);
  } else if (is(*sec, "reality")) {
    auto pbk = non_empty(q, Key::Pbk);
    // Reality cannot work without the server's public key, so the link is refused before the
    // variant is changed.
    if (!pbk) return LinkError::RealityWithoutPbk;
    auto& reality = out.emplace<security::Reality>();
    reality.sni = non_empty(q, Key::Sni);
    reality.fingerprint = non_empty(q, Key::Fp);
    reality.public_key = std::move(*pbk);
    reality.short_id = non_empty(q, Key::Sid);
  } else {
    return LinkError::Unsupported;
  }
  return std::nullopt;
}

Failure read_vless(std::string_view user, std::string_view port_text, const Query& q, Node& node) {
  std::string uuid = percent_decode(user);
  // The id only has to be non-empty; its format is not checked here. The order of the checks
  // decides which error is reported when several apply.
  if (uuid.empty()) return LinkError::NoUuid;
  const auto p = parse_port(port_text);
  if (!p) return LinkError::BadPort;
  node.port = *p;
  auto& v = node.proto.emplace<Vless>();
  v.uuid = std::move(uuid);
  // Transport and security are filled directly inside the node's own variant, so a failure here
  // leaves them half done for read_node_link's caller.
  if (auto failed = read_transport(q, v.transport)) return failed;
  if (auto failed = read_security(q, v.security)) return failed;
  v.flow = non_empty(q, Key::Flow);
  return std::nullopt;
}

Failure read_hysteria2(std::string_view user, std::string_view port_text, const Query& q, Node& node) {
  std::string password = percent_decode(user);
  // The port may be a list of ports and ranges. "5000-6000,7000" is cut at the comma to
  // "5000-6000" and then at the dash to "5000", which becomes the node's single port.
  std::string_view first = port_text.substr(0, port_text.find(','));
  first = first.substr(0, first.find('-'));
  const auto p = parse_port(first);
  if (!p) return LinkError::BadPort;
  node.port = *p;
  auto& h = node.proto.emplace<Hysteria2>();
  h.password = std::move(password);
  // The full text is kept only when it holds a list or a range; its parts after the first port are
  // not checked.
  if (port_text.find_first_of(",-") != std::string_view::npos) h.ports = std::string(port_text);
  h.sni = non_empty(q, Key::Sni);
  h.insecure = is_true_flag(q, Key::Insecure);
  h.obfs = non_empty(q, Key::Obfs);
  h.obfs_password = non_empty(q, Key::ObfsPassword);
  return std::nullopt;
}

// Splits at the first `sep`: what precedes stays in `s`, what follows is returned.
std::optional<std::string_view> cut(std::string_view& s, char sep) {
  const auto at = s.find(sep);
  // When the separator is missing, s stays whole and nothing is returned, so callers can supply an
  // empty default.
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = s.substr(at + 1);
  s = s.substr(0, at);
  return after;
}

}  // namespace

std::string_view link_error_text(LinkError e) {
  switch (e) {
    case LinkError::NoScheme: return "no scheme";
    // This error has no text of its own, so a caller that shows messages must handle the empty
    // result.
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

// Malformed escapes stay as written: "%41%4" becomes "A%4". A "+" is not turned into a space. The
// result is always valid UTF-8, since bad bytes are replaced at the end.
std::string percent_decode(std::string_view text) {
  const std::size_t first = text.find('%');
  if (first == std::string_view::npos) return utf8::lossy(text);
  // Decoding never makes the bytes longer, so a buffer of the input's size is enough and is cut to
  // length afterwards.
  std::string bytes(text.size(), '\0');
  text.copy(bytes.data(), first);
  char* out = bytes.data() + first;
  for (std::size_t i = first; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    // The bound requires two characters after the "%", and the second digit is read only when the
    // first is valid.
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit_value(text[i + 1])) >= 0 &&
        (lo = hex_digit_value(text[i + 2])) >= 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop itself steps over the "%".
      i += 2;
    } else {
      *out++ = text[i];
    }
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  // Decoded text is nearly always good UTF-8: keep it rather than copy it.
  if (utf8::valid(bytes)) return bytes;
  return utf8::lossy(bytes);
}

std::optional<LinkError> read_node_link(std::string_view line, Node& node) {
  line = utf8::trim(line);
  const auto sep = line.find("://");
  if (sep == std::string_view::npos) return LinkError::NoScheme;
  const std::string_view scheme = line.substr(0, sep);
  const bool vless = ascii_iequals(scheme, "vless");
  if (!vless && !ascii_iequals(scheme, "hysteria2") && !ascii_iequals(scheme, "hy2")) {
    return LinkError::Unsupported;
  }

  std::string_view rest = line.substr(sep + 3);
  // The order of the three cuts matters: "#" first, so that "?" or "/" in a name is left alone,
  // then "?", so that "/" in a query value does not end the host. "u@h:443/?type=ws#a?b" gives the
  // name "a?b", the query "type=ws" and the rest "u@h:443".
  const std::string_view name = cut(rest, '#').value_or("");
  const std::string_view query = cut(rest, '?').value_or("");
  cut(rest, '/');  // a path is ignored
  // The last "@" separates, so an unescaped one in the user part stays there: "a@b@h:1" has the
  // user "a@b".
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return LinkError::NoUserinfo;
  const std::string_view user = rest.substr(0, at);
  const std::string_view host_port = rest.substr(at + 1);

  std::string_view host, port_text;
  // An IPv6 host stands in brackets because it contains colons itself. "[::1]:443" gives the host
  // "::1", stored without brackets, and the port text "443".
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return (LinkError::BadIpv6);
    if (close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return LinkError::NoPort;
    }
    host = host_port.substr(1, close - 1);
    port_text = host_port.substr(close + 2);
  } else {
    // Without brackets the first colon ends the host, so a bare "::1:443" has an empty host and is
    // refused below.
    const auto colon = host_port.find(':');
    if (colon == std::string_view::npos) return LinkError::NoPort;
    host = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
  }
  if (host.empty()) return LinkError::EmptyHost;

  // The whole query is checked for UTF-8 once here, which spares each unescaped value its own
  // check.
  const Query q(query, utf8::valid(query));
  node.name = percent_decode(name);
  // The host is stored as written; unlike the name, it is not percent-decoded.
  node.server = std::string(host);
  return vless ? read_vless(user, port_text, q, node) : read_hysteria2(user, port_text, q, node);
}

tl::expected<Node, LinkError> parse_node_link(std::string_view line) {
  Node node;
  // On error the partly filled node is dropped and only the error is passed on.
  if (auto failed = read_node_link(line, node)) return tl::unexpected(*failed);
  return node;
}

std::string_view node_kind(const Node& node) {
  if (std::holds_alternative<Hysteria2>(node.proto)) return "hy2";
  // The order must match the alternatives of the Transport variant, because its index picks the
  // text. Adding or moving an alternative means changing this list as well.
  static constexpr std::string_view kKinds[] = {"vless-tcp", "vless-ws", "vless-xhttp",
                                                "vless-grpc"};
  return kKinds[std::get<Vless>(node.proto).transport.index()];
}

// Replaces the content of id with kind, server, port and path, such as "vless-ws|h|443|/a". Name,
// user id and security are not part of it, so nodes that differ only in those count as the same.
// Passing the same string again reuses its memory.
void write_node_identity(const Node& node, std::string& id) {
  std::string_view path;
  if (const auto* v = std::get_if<Vless>(&node.proto)) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          // For grpc the service name takes the place of the path. Tcp and hysteria2 have neither,
          // so their text ends with the last separator.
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
  // A 16-bit port has at most five digits, so to_chars cannot run out of room. It writes no
  // terminating zero, hence the end pointer.
  char port[8];
  const auto port_end = std::to_chars(port, port + sizeof port, node.port).ptr;
  id.clear();
  // The 8 covers three separators and up to five port digits.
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
