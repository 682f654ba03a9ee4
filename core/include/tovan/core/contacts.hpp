#pragma once
// The service's contact channels offered to the user.

#include <string>

#include "tovan/core/json_record.hpp"

namespace tovan {

// Any text may be empty: nothing given.
struct Contacts {
  std::string email;
  std::string whatsapp;       // number used in the chat link
  std::string whatsapp_text;  // message pre-filled into that chat
  bool operator==(const Contacts&) const = default;
};

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<Contacts> {
  static constexpr std::string_view name = "Contacts";
  static constexpr auto fields = std::tuple{field("email", &Contacts::email).or_default(),
                                            field("whatsapp", &Contacts::whatsapp).or_default(),
                                            field("whatsapp_text", &Contacts::whatsapp_text).or_default()};
};

}  // namespace tovan::json
