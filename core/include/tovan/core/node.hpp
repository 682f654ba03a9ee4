#pragma once
// One line of a subscription and the protocol settings needed to reach it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovan {

// How a vless connection is carried to the server.
namespace transport {
struct Tcp {
  bool operator==(const Tcp&) const = default;
};
struct Ws {
  std::string path;
  std::optional<std::string> host;
  bool operator==(const Ws&) const = default;
};
struct Xhttp {
  std::string path;
  std::optional<std::string> host;
  std::optional<std::string> mode;
  std::optional<std::string> padding_bytes;
  bool operator==(const Xhttp&) const = default;
};
struct Grpc {
  std::string service_name;
  bool operator==(const Grpc&) const = default;
};
}  // namespace transport

using Transport = std::variant<transport::Tcp, transport::Ws, transport::Xhttp, transport::Grpc>;

// How a vless connection is protected.
namespace security {
struct None {
  bool operator==(const None&) const = default;
};
struct Tls {
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::vector<std::string> alpn;
  bool insecure = false;
  bool operator==(const Tls&) const = default;
};
struct Reality {
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::string public_key;
  std::optional<std::string> short_id;
  bool operator==(const Reality&) const = default;
};
}  // namespace security

using Security = std::variant<security::None, security::Tls, security::Reality>;

struct Vless {
  std::string uuid;
  std::optional<std::string> flow;
  Transport transport;
  Security security;
  bool operator==(const Vless&) const = default;
};

struct Hysteria2 {
  std::string password;
  std::optional<std::string> ports;  // port-hopping list, e.g. "443,5000-6000"
  std::optional<std::string> sni;
  bool insecure = false;
  std::optional<std::string> obfs;
  std::optional<std::string> obfs_password;
  bool operator==(const Hysteria2&) const = default;
};

using Proto = std::variant<Vless, Hysteria2>;

struct Node {
  std::string name;
  std::string server;
  std::uint16_t port = 0;  // for a port-hopping line, the first port of its list
  Proto proto;
  bool operator==(const Node&) const = default;
};

}  // namespace tovan
