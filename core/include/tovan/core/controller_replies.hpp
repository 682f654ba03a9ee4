#pragma once
// The proxy core controller's replies as read: a proxy group, a delay test and
// the open connections. Only the keys the system uses are kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan {

// A proxy group.
struct G {
  std::vector<std::string> all;  // member names
  bool operator==(const G&) const = default;
};

// A delay test of one proxy.
struct Delay {
  std::uint32_t delay = 0;  // milliseconds
  bool operator==(const Delay&) const = default;
};

struct Meta {
  std::string type;  // the kind of the connection's source
  bool operator==(const Meta&) const = default;
};

struct Conn {
  std::string id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::vector<std::string> chains;
  Meta metadata;
  bool operator==(const Conn&) const = default;
};

// The open connections; absent and empty both mean none.
struct Snapshot {
  std::optional<std::vector<Conn>> connections;
  bool operator==(const Snapshot&) const = default;
};

tl::expected<G, json::Error> proxy_group_from_json(std::string_view body);
tl::expected<Delay, json::Error> delay_from_json(std::string_view body);
tl::expected<Snapshot, json::Error> connections_from_json(std::string_view body);

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<G> {
  static constexpr std::string_view name = "G";
  static constexpr auto fields = std::tuple{field("all", &G::all).or_default()};
};
template <>
struct Record<Delay> {
  static constexpr std::string_view name = "Delay";
  static constexpr auto fields = std::tuple{field("delay", &Delay::delay)};
};
template <>
struct Record<Meta> {
  static constexpr std::string_view name = "Meta";
  static constexpr auto fields = std::tuple{field("type", &Meta::type).or_default()};
};
template <>
struct Record<Conn> {
  static constexpr std::string_view name = "Conn";
  static constexpr auto fields =
      std::tuple{field("id", &Conn::id), field("upload", &Conn::upload).or_default(),
                 field("download", &Conn::download).or_default(), field("chains", &Conn::chains).or_default(),
                 field("metadata", &Conn::metadata).or_default()};
};
template <>
struct Record<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{field("connections", &Snapshot::connections).or_default()};
};

}  // namespace tovan::json
