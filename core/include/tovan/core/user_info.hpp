#pragma once
// Traffic and expiry of a subscription, and one fetch of its node list.

#include <cstdint>
#include <optional>
#include <vector>

#include "tovan/core/node.hpp"

namespace tovan {

struct UserInfo {
  // Bits of `unknown`: the service named the value but it did not read.
  static constexpr std::uint8_t kUploadUnknown = 1;
  static constexpr std::uint8_t kDownloadUnknown = 2;
  static constexpr std::uint8_t kTotalUnknown = 4;
  static constexpr std::uint8_t kExpireUnknown = 8;

  std::uint64_t upload = 0;    // bytes sent in the current period
  std::uint64_t download = 0;  // bytes received in the current period
  std::uint64_t total = 0;     // quota in bytes; 0 when not given
  std::int64_t expire = 0;     // Unix seconds; 0 when not given
  std::uint8_t unknown = 0;
  bool operator==(const UserInfo&) const = default;
};

struct Fetched {
  std::vector<Node> nodes;  // in the order of the subscription body
  std::optional<UserInfo> info;
  std::int64_t server_now = 0;  // the service's clock at the fetch, Unix seconds
  std::optional<std::uint64_t> update_hours;  // refresh interval the service asks for
  bool operator==(const Fetched&) const = default;
};

}  // namespace tovan
