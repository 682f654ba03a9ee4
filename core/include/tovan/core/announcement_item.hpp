#pragma once
// One announcement of the service as the persisted state keeps it, and the
// importance levels that the view shows too.

#include <cstdint>
#include <optional>
#include <string>

#include "tovan/core/json_record.hpp"

namespace tovan::announcements {

// Importance, in rising order; an unset level is Info.
enum class Level { Info, Warn, Important };

struct Item {
  std::string id;
  std::optional<std::string> date;  // year-month-day
  std::string text;
  Level level = Level::Info;
  bool pin = false;
  std::optional<std::int64_t> expires;  // Unix seconds; absent: never
  std::optional<std::int64_t> starts;   // Unix seconds; absent: at once
  std::optional<std::string> url;
  bool operator==(const Item&) const = default;
};

}  // namespace tovan::announcements

namespace tovan::json {

template <>
struct Enum<announcements::Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::array<std::string_view, 3> names{"info", "warn", "important"};
};
template <>
struct Record<announcements::Item> {
  using I = announcements::Item;
  static constexpr std::string_view name = "Item";
  // Past the text, every field may be left off the end of the positional form.
  static constexpr auto fields = std::tuple{
      field("id", &I::id),
      field("date", &I::date).or_default(),
      field("text", &I::text),
      field("level", &I::level).or_default(),
      field("pin", &I::pin).or_default(),
      field("expires", &I::expires).or_default(),
      field("starts", &I::starts).or_default(),
      field("url", &I::url).or_default(),
  };
};

}  // namespace tovan::json
