#pragma once
// Which showcase cards show on a day, the icon paths and the icon data URLs
// handed to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/json.hpp"
#include "tovan/core/showcase_item.hpp"

namespace tovan::showcase {

inline constexpr std::size_t kMaxBody = 32768;
inline constexpr std::size_t kMaxIcon = 65536;
inline constexpr std::size_t kMaxCards = 12;

// The feed document: its cards visible from `today` on, sorted by `order`
// and cut to 12; a failure leaves the stored cards as they are.
tl::expected<std::vector<Item>, std::string> parse_showcase(std::string_view body, std::int64_t today);
// One card, or none when it is to be skipped.
std::optional<Item> parse_showcase_entry(const json::Value& entry, std::int64_t today);
// The day number of a date key: none when absent or not a text; an error
// when the text does not read as a date.
tl::expected<std::optional<std::int64_t>, std::string> parse_showcase_date(const json::Value& entry,
                                                                           std::string_view key);

// Whole days since 1970-01-01 UTC, rounded down (also before 1970).
std::int64_t day_number(std::int64_t unix_secs);
std::vector<Item> showcase_items_on_day(const std::vector<Item>& items, std::int64_t day);
std::optional<std::string> showcase_icon_path(std::string_view text);
// "data:image/png;base64,..." of bytes that carry the PNG signature and fit
// the cap; none otherwise, so nothing else reaches the page as an image.
std::optional<std::string> icon_data_url(std::string_view bytes);

}  // namespace tovan::showcase
