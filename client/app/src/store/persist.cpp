#include "tovan/app/persist.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace tovan {
namespace {

// Kept only for reading files of earlier versions.
constexpr std::array<std::string_view, 5> kReadOnlyKeys = {
    "announce_notify_off", "announce_id", "announce_at", "announce_notified", "announce_read"};

void write_persist(json::Sink& s, const Persist& p) {
  s.begin_object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (std::ranges::find(kReadOnlyKeys, field.key) != kReadOnlyKeys.end()) return;
          using M = typename std::remove_cvref_t<decltype(field)>::Type;
          s.key(field.key);
          json::Codec<M>::write(s, p.*(field.member));
        };
        (one(f), ...);
      },
      json::Record<Persist>::fields);
  s.end_object();
}

}  // namespace


tl::expected<Persist, json::Error> parse_persist(std::string_view text) {
  return json::read_text<Persist>(text);
}

tl::expected<Persist, json::Error> persist_from_value(const json::Value& value) {
  return json::read<Persist>(value);
}

json::Value persist_to_value(Persist p) {
  json::ValueWriter w;
  write_persist(w, p);
  return w.take();
}

std::string write_persist_pretty(const Persist& p) {
  std::string out;
  json::TextWriter w(out, true);
  write_persist(w, p);
  return out;
}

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
