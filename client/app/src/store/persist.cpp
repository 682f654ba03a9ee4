/*
 * Converts the persisted record and its onboarding part to and from JSON, as text or as parsed
 * values, by handing each call to the JSON library.
 */
#include "tovan/app/store/persist.hpp"

#include "tovan/core/json.hpp"

namespace tovan {

tl::expected<Persist, json::Error> parse_persist(std::string_view text) {
  return json::read_text<Persist>(text);
}

// For callers that already hold a parsed value; salvage_persist calls it after every field it
// swaps in, to learn whether the record still reads.
tl::expected<Persist, json::Error> persist_from_value(const json::Value& value) {
  return json::read<Persist>(value);
}

json::Value persist_to_value(Persist p) { return json::to_value(p); }

std::string write_persist_pretty(const Persist& p) { return json::to_pretty(p); }

void write_onboarding(json::Sink& sink, const Onboarding& o) {
  json::Codec<Onboarding>::write(sink, o);
}

json::Value onboarding_to_value(const Onboarding& o) { return json::to_value(o); }

tl::expected<Onboarding, json::Error> parse_onboarding(std::string_view text) {
  return json::read_text<Onboarding>(text);
}

tl::expected<Onboarding, json::Error> onboarding_from_value(const json::Value& value) {
  return json::read<Onboarding>(value);
}

}  // namespace tovan
