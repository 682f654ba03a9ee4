#pragma once
// What the application keeps across restarts in state.json, apart from the
// saved service IDs, the line history, the subscription caches and the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/announcement_item.hpp"
#include "tovan/core/contacts.hpp"
#include "tovan/core/custom_rule.hpp"
#include "tovan/core/custom_rule_json.hpp"
#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"
#include "tovan/core/json_write.hpp"
#include "tovan/core/showcase_item.hpp"

namespace tovan {

// The tips seen are a set of the most recent ones: a page that sends new
// tip names without end neither grows the state file nor rewrites it forever.
inline constexpr std::size_t max_tips_seen = 200;

struct Onboarding {
  bool welcome_done = false;
  std::vector<std::string> tips_seen;
  std::uint32_t guide_version = 0;  // 0 not begun, 2 guide done, 3 coach marks done
  bool operator==(const Onboarding&) const = default;
};

struct Persist {
  std::uint32_t accepted_rules_version = 0;  // 0: the usage rules are not accepted
  std::optional<std::int64_t> announce_updated;
  // sha256 of the active service ID + ":" + network fingerprint -> line name
  std::unordered_map<std::string, std::string> last_working;
  std::optional<Contacts> contacts;
  bool autostart_init = false;
  std::optional<bool> autostart_wanted;
  std::vector<CustomRule> custom_rules;
  bool rules_global = false;  // smart routing off
  bool block_ads = false;
  bool rules_mirror = false;
  std::optional<std::int64_t> geo_ok_at;
  std::optional<std::int64_t> geo_try_at;
  // Read from older files and carried along, never written: the first save
  // after start drops them from the file.
  bool announce_notify_off = false;
  std::optional<std::string> announce_id;
  std::optional<std::int64_t> announce_at;
  std::optional<std::string> announce_notified;
  std::optional<std::string> announce_read;

  std::vector<announcements::Item> announcements;
  std::vector<std::string> announce_notified_ids;
  std::vector<std::string> announce_read_ids;
  std::vector<showcase::Item> showcase;
  Onboarding onboarding;
  std::optional<std::string> install_id;
  std::optional<std::string> update_highest_seen;

  bool operator==(const Persist&) const = default;
};

// Object or positional form; every missing field takes its default.
tl::expected<Persist, json::Error> parse_persist(std::string_view text);
tl::expected<Persist, json::Error> persist_from_value(const json::Value& value);
// The 19 written keys in their order, absent values as null.
json::Value persist_to_value(Persist p);
// The state file's text: pretty, two-space indent, no line end after it.
std::string write_persist_pretty(const Persist& p);

void write_onboarding(json::Sink& sink, const Onboarding& o);
json::Value onboarding_to_value(const Onboarding& o);
tl::expected<Onboarding, json::Error> parse_onboarding(std::string_view text);
tl::expected<Onboarding, json::Error> onboarding_from_value(const json::Value& value);

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<Onboarding> {
  static constexpr std::string_view name = "Onboarding";
  static constexpr auto fields =
      std::tuple{field("welcome_done", &Onboarding::welcome_done).or_default(),
                 field("tips_seen", &Onboarding::tips_seen).or_default(),
                 field("guide_version", &Onboarding::guide_version).or_default()};
};

// The five announcement fields of earlier versions are read, never written.
template <>
struct Record<Persist> {
  static constexpr std::string_view name = "Persist";
  static constexpr auto fields = std::tuple{
      field("accepted_rules_version", &Persist::accepted_rules_version).or_default(),
      field("announce_updated", &Persist::announce_updated).or_default(),
      field("last_working", &Persist::last_working).or_default(),
      field("contacts", &Persist::contacts).or_default(),
      field("autostart_init", &Persist::autostart_init).or_default(),
      field("autostart_wanted", &Persist::autostart_wanted).or_default(),
      field("custom_rules", &Persist::custom_rules).or_default(),
      field("rules_global", &Persist::rules_global).or_default(),
      field("block_ads", &Persist::block_ads).or_default(),
      field("rules_mirror", &Persist::rules_mirror).or_default(),
      field("geo_ok_at", &Persist::geo_ok_at).or_default(),
      field("geo_try_at", &Persist::geo_try_at).or_default(),
      field("announce_notify_off", &Persist::announce_notify_off).or_default().read_only(),
      field("announce_id", &Persist::announce_id).or_default().read_only(),
      field("announce_at", &Persist::announce_at).or_default().read_only(),
      field("announce_notified", &Persist::announce_notified).or_default().read_only(),
      field("announce_read", &Persist::announce_read).or_default().read_only(),
      field("announcements", &Persist::announcements).or_default(),
      field("announce_notified_ids", &Persist::announce_notified_ids).or_default(),
      field("announce_read_ids", &Persist::announce_read_ids).or_default(),
      field("showcase", &Persist::showcase).or_default(),
      field("onboarding", &Persist::onboarding).or_default(),
      field("install_id", &Persist::install_id).or_default(),
      field("update_highest_seen", &Persist::update_highest_seen).or_default()};
};

}  // namespace tovan::json
