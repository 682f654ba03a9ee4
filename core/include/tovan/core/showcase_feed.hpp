#pragma once
// Which showcase cards show on a day, the icon paths and the icon data URLs
// handed to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/showcase_item.hpp"

namespace tovan::showcase {

inline constexpr std::size_t kMaxIcon = 65536;

// Whole days since 1970-01-01 UTC, rounded down (also before 1970).
std::int64_t day_number(std::int64_t unix_secs);
std::vector<Item> showcase_items_on_day(const std::vector<Item>& items, std::int64_t day);
std::optional<std::string> showcase_icon_path(std::string_view text);
// "data:image/png;base64,..." of bytes that carry the PNG signature and fit
// the cap; none otherwise, so nothing else reaches the page as an image.
std::optional<std::string> icon_data_url(std::string_view bytes);

}  // namespace tovan::showcase
