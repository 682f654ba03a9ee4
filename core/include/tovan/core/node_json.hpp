/*
 * Gives the record and union descriptions from which a Node is read and written as nested JSON. A
 * node holds its proto, a vless proto holds its transport and security, and each union picks the
 * record to use by a tag key. No union field is flattened, so each stands as an object under its
 * own key. The key strings are the stored form: a C++ member can be renamed freely, but changing a
 * key makes caches already written unreadable.
 */
#pragma once
// JSON form of a node as the subscription cache stores it.

#include "tovan/core/json_record.hpp"
#include "tovan/core/node.hpp"

namespace tovan::json {

template <>
struct Record<transport::Tcp> {
  static constexpr std::string_view name = "Tcp";
  // The empty tuple is still required: IsRecord asks for `fields` as well as `name`.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<transport::Ws> {
  static constexpr std::string_view name = "Ws";
  static constexpr auto fields = std::tuple{field("path", &transport::Ws::path), field("host", &transport::Ws::host)};
};
template <>
struct Record<transport::Xhttp> {
  using X = transport::Xhttp;
  static constexpr std::string_view name = "Xhttp";
  static constexpr auto fields = std::tuple{field("path", &X::path), field("host", &X::host), field("mode", &X::mode),
                                            field("padding_bytes", &X::padding_bytes)};
};
template <>
struct Record<transport::Grpc> {
  static constexpr std::string_view name = "Grpc";
  static constexpr auto fields = std::tuple{field("service_name", &transport::Grpc::service_name)};
};
template <>
struct Union<Transport> {
  static constexpr std::string_view name = "Transport";
  static constexpr std::string_view tag_key = "network";
  // Same order as the alternatives of Transport, so "ws", the second tag, selects Ws, the second
  // alternative. Add or move both together.
  static constexpr std::array<std::string_view, 4> tags{"tcp", "ws", "xhttp", "grpc"};
  static constexpr bool numbered = true;  // always read from a proto's kept keys
};

template <>
struct Record<security::None> {
  static constexpr std::string_view name = "None";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<security::Tls> {
  using T = security::Tls;
  static constexpr std::string_view name = "Tls";
  // No or_default() here, so an object tagged "tls" must carry "alpn" and "insecure" even when the
  // list is empty and the flag false.
  static constexpr auto fields = std::tuple{field("sni", &T::sni), field("fingerprint", &T::fingerprint),
                                            field("alpn", &T::alpn), field("insecure", &T::insecure)};
};
template <>
struct Record<security::Reality> {
  using R = security::Reality;
  static constexpr std::string_view name = "Reality";
  static constexpr auto fields = std::tuple{field("sni", &R::sni), field("fingerprint", &R::fingerprint),
                                            field("public_key", &R::public_key), field("short_id", &R::short_id)};
};
template <>
struct Union<Security> {
  static constexpr std::string_view name = "Security";
  // The tag has the same name as the Vless field that holds this union, so a plain line nests the
  // word: "security": {"security": "none"}.
  static constexpr std::string_view tag_key = "security";
  static constexpr std::array<std::string_view, 3> tags{"none", "tls", "reality"};
  static constexpr bool numbered = true;
};

template <>
struct Record<Vless> {
  static constexpr std::string_view name = "Vless";
  static constexpr auto fields = std::tuple{field("uuid", &Vless::uuid), field("flow", &Vless::flow),
                                            field("transport", &Vless::transport),
                                            field("security", &Vless::security)};
};
template <>
struct Record<Hysteria2> {
  using H = Hysteria2;
  static constexpr std::string_view name = "Hysteria2";
  // The optionals lack omit_when_absent(), so their keys are written even when they hold nothing.
  static constexpr auto fields =
      std::tuple{field("password", &H::password), field("ports", &H::ports),   field("sni", &H::sni),
                 field("insecure", &H::insecure), field("obfs", &H::obfs), field("obfs_password", &H::obfs_password)};
};
template <>
struct Union<Proto> {
  static constexpr std::string_view name = "Proto";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 2> tags{"vless", "hysteria2"};
  // Unlike the two unions above, `numbered` is not set, so the tag has to be text.
  static constexpr bool wraps_records = true;
};

template <>
struct Record<Node> {
  static constexpr std::string_view name = "Node";
  // "port" is a 16-bit member: 65535 is the largest value that reads, and 65536 is an error rather
  // than wrapping to 0.
  static constexpr auto fields = std::tuple{field("name", &Node::name), field("server", &Node::server),
                                            field("port", &Node::port), field("proto", &Node::proto)};
};

}  // namespace tovan::json
