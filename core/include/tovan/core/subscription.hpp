#pragma once
// The service's answer to a subscription fetch: status, headers and a body of
// node links, plain or base64.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/node.hpp"
#include "tovan/core/user_info.hpp"

namespace tovan {

enum class FetchError : std::uint8_t {
  Invalid = 0,  // the answer does not stand for a usable subscription
  Net = 1,      // transient: try again later
};

std::string_view fetch_error_text(FetchError e);

// Response headers in arrival order; names compare case-insensitively and a
// repeated name counts by its first value.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (any case), bad UTF-8 replaced.
std::optional<std::string> first_header(const HttpHeaders& headers, std::string_view name);

inline constexpr std::size_t kSubscriptionBodyLimit = 2'097'152;
// The fetch reads one byte past the limit so that an oversized body shows.
inline constexpr std::size_t kSubscriptionReadLimit = kSubscriptionBodyLimit + 1;

// `now`: local Unix seconds, 0 when the clock reads before 1970.
tl::expected<Fetched, FetchError> read_subscription_response(std::uint16_t status,
                                                             const HttpHeaders& headers,
                                                             std::string_view body,
                                                             std::int64_t now);

std::optional<UserInfo> parse_subscription_userinfo(std::string_view text);

// The body's nodes in order, repeats dropped; nothing when no node was kept.
std::optional<std::vector<Node>> decode_subscription(std::string_view body);

std::string remove_whitespace(std::string_view text);

// An HTTP date in the IMF-fixdate, RFC 850 or asctime form, as Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The interval between subscription refreshes: the service's `update_hours`,
// else 3 hours. Huge values saturate instead of wrapping, at a bound that any
// clock's duration can still hold.
std::chrono::seconds refresh_interval(std::optional<std::uint64_t> update_hours);

}  // namespace tovan
