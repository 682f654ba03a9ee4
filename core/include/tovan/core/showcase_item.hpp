#pragma once
// One offer of the service's showcase as the persisted state keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovan/core/json_record.hpp"

namespace tovan::showcase {

struct Url {
  std::string url;  // the offer's page
  std::string label;
  bool operator==(const Url&) const = default;
};
struct Contact {
  std::string text;  // the inquiry a contact about this offer carries
  std::string label;
  bool operator==(const Contact&) const = default;
};

// What the offer's button does.
using Action = std::variant<Url, Contact>;

struct Item {
  std::string id;
  std::string name;
  std::string tagline;
  std::vector<std::string> tags;
  std::optional<std::string> icon;  // path of the PNG on the service's site
  Action action;
  std::int64_t order = 0;
  std::optional<std::int64_t> end_day;  // last day shown, days since 1970-01-01 UTC
  bool operator==(const Item&) const = default;
};

}  // namespace tovan::showcase

namespace tovan::json {

template <>
struct Record<showcase::Url> {
  static constexpr std::string_view name = "Url";
  static constexpr auto fields = std::tuple{field("url", &showcase::Url::url), field("label", &showcase::Url::label)};
};
template <>
struct Record<showcase::Contact> {
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields =
      std::tuple{field("text", &showcase::Contact::text), field("label", &showcase::Contact::label)};
};
template <>
struct Union<showcase::Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 2> tags{"url", "contact"};
};
template <>
struct Record<showcase::Item> {
  using I = showcase::Item;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      field("id", &I::id),         field("name", &I::name),     field("tagline", &I::tagline),
      field("tags", &I::tags),     field("icon", &I::icon),     field("action", &I::action),
      field("order", &I::order),   field("end_day", &I::end_day).or_default(),
  };
};

}  // namespace tovan::json
