#include "tovan/core/showcase_feed.hpp"

#include <algorithm>

#include "base64.hpp"

namespace tovan::showcase {

std::int64_t day_number(std::int64_t unix_secs) {
  auto d = unix_secs / 86400;
  return (unix_secs % 86400 < 0) ? d - 1 : d;
}

std::vector<Item> showcase_items_on_day(const std::vector<Item>& items, std::int64_t day) {
  std::vector<Item> out;
  std::copy_if(items.begin(), items.end(), std::back_inserter(out),
               [&](const Item& i) { return !i.end_day || *i.end_day >= day; });
  return out;
}

std::optional<std::string> showcase_icon_path(std::string_view text) {
  constexpr std::string_view head = "/showcase/", tail = ".png";
  if (text.size() < 14 || text.size() > 74 || !text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  auto name = text.substr(head.size(), text.size() - head.size() - tail.size());
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!plain) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> icon_data_url(std::string_view bytes) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() > kMaxIcon || !bytes.starts_with(signature)) return std::nullopt;
  return "data:image/png;base64," + encode_base64(bytes);
}

}  // namespace tovan::showcase
