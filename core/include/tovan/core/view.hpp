/*
 * Describes the state of the application as plain records and pairs them with the tables that give
 * each JSON key its member. A View is filled from the parts below it, and write_view or
 * view_to_json turns it into text; SubPreview takes the same road through write_sub_preview.
 * Traffic figures come in through fill_quota, which asks quota_of for the derived numbers and
 * copies them into whichever record it is given. The structs and the specialisations in
 * tovan::json have to change together, because the tables name their members one by one.
 */
#pragma once
// The snapshot the web interface draws, and the summary of a service ID that
// is not saved yet. Both are only written, compact, every key always present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovan/core/announcement_item.hpp"
#include "tovan/core/contacts.hpp"
#include "tovan/core/custom_rule_json.hpp"
#include "tovan/core/json_record.hpp"
#include "tovan/core/user_info.hpp"

namespace tovan {

// The names in json::Enum<LockReason> stand in the order of these enumerators, so a new reason
// must take the same position in both lists.
enum class LockReason { TrafficUsedUp, Expired };

namespace status {
// Empty on purpose: which alternative StatusKind holds is the whole message. The defaulted
// comparison makes two values of an empty state equal, which the comparison of the surrounding
// variant needs.
struct Off {
  bool operator==(const Off&) const = default;
};
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Retrying {
  bool operator==(const Retrying&) const = default;
};
// The one state with data of its own. Two locked states with different reasons compare unequal, so
// a change from used-up traffic to expiry counts as a change of the whole View.
struct Locked {
  LockReason reason = LockReason::TrafficUsedUp;
  bool operator==(const Locked&) const = default;
};
}  // namespace status

using StatusKind = std::variant<status::Off, status::Connecting, status::Connected, status::Retrying, status::Locked>;

struct StatusLine {
  // A default StatusLine starts as Off, since a variant without an initialiser holds its first
  // alternative.
  StatusKind kind;
  std::string color;  // "green", "yellow", "red" or "grey"
  std::string title;
  std::string line;
  // Kept apart from `kind` because the two can differ: the user may want the connection on while
  // the state is still Connecting, Retrying or Locked.
  bool on = false;  // the user's wish
  bool operator==(const StatusLine&) const = default;
};

// The optional figures tell "not known" from a real zero: a `remaining` of 0 means the quota is
// spent, an empty one means it could not be worked out. fill_quota sets everything here except
// `masked` and `server_now`, which the caller supplies.
struct SubView {
  std::string masked;
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> remaining;
  std::int64_t expire = 0;
  // The service's clock rather than the computer's, so that `expire` can be compared with a time
  // from the same source even when the local clock is wrong.
  std::int64_t server_now = 0;
  bool quota_unknown = false;
  // Separates two cases that both may leave `expire` at 0: the service gave no expiry, or it gave
  // one that did not read.
  bool expire_unknown = false;
  bool operator==(const SubView&) const = default;
};

// Has no `used` and `total`, and fill_quota detects that at compile time. Adding a member called
// `total` here would switch on the branch that also writes `used`, so the two can only be added
// together.
struct SavedRow {
  std::uint64_t index = 0;
  std::string masked;
  bool active = false;
  std::optional<std::string> status;  // "ok", "expired" or "traffic_used_up"
  std::optional<std::uint64_t> remaining;
  std::int64_t expire = 0;
  bool quota_unknown = false;
  bool expire_unknown = false;
  bool operator==(const SavedRow&) const = default;
};

// The row only says whether there is an address, not what it is. Whoever handles a click has to
// find the item again by `id`.
struct AnnouncementRow {
  std::string id;
  std::optional<std::string> date;
  std::string text;
  announcements::Level level = announcements::Level::Info;
  bool has_url = false;
  bool unread = false;
  bool operator==(const AnnouncementRow&) const = default;
};

struct ShowcaseCard {
  std::string id;
  std::string name;
  std::string tagline;
  std::vector<std::string> tags;
  std::optional<std::string> icon;
  std::string action;  // "url" or "contact"
  std::string label;
  bool operator==(const ShowcaseCard&) const = default;
};

// These flags are separate values and nothing here ties them together, so the code that fills the
// record decides which combinations make sense.
struct OnboardingView {
  bool welcome_done = false;
  std::vector<std::string> tips_seen;
  bool show_guide = false;
  bool show_coach = false;
  bool operator==(const OnboardingView&) const = default;
};

// json::Enum<Grade> lists its names in this order. Inserting a grade in the middle without moving
// the names would shift the text of those after it.
enum class Grade { Good, Slow, VerySlow, Down, Unknown };

// Present in LinkView only as an optional, so "no probe is running" is an empty value and not a
// percentage of 0, which is a probe that has just begun.
struct ProbeProgress {
  std::uint8_t percent = 0;  // 0 to 99 while running
  bool initial = false;
  bool manual = false;
  bool operator==(const ProbeProgress&) const = default;
};

struct ProbeOutcome {
  std::string kind;  // "best", "switched" or "incomplete"
  std::int64_t at_ms = 0;
  bool operator==(const ProbeOutcome&) const = default;
};

// The delay and the grade are stored side by side because the grade says more: without a delay,
// grade_of still tells a line that fails from one with no result yet. `probing` and `outcome` are
// independent optionals, so an earlier outcome can stay while a new probe runs.
struct LinkView {
  std::optional<std::uint32_t> delay;
  Grade grade = Grade::Unknown;
  std::string grade_label;
  std::optional<std::int64_t> tested_at;
  std::optional<ProbeProgress> probing;
  std::optional<ProbeOutcome> outcome;
  bool operator==(const LinkView&) const = default;
};

// Carries the action both as a value and as a label, so the reader can branch on the one and print
// the other. Both should be set from the same Action, the label through action_label.
struct RuleRow {
  std::uint64_t index = 0;
  std::string value;
  std::string kind;  // "domain" or "ip"
  Action action = Action::Direct;
  std::string action_label;
  bool enabled = true;
  bool operator==(const RuleRow&) const = default;
};

struct RulesView {
  std::vector<RuleRow> custom;
  bool smart = false;
  bool block_ads = false;
  std::optional<std::int64_t> updated_at;
  bool operator==(const RulesView&) const = default;
};

struct UpdateView {
  // The only text in this record with a starting value, so an untouched UpdateView still names a
  // phase.
  std::string phase = "idle";
  std::string current;
  std::optional<std::string> version;
  std::uint8_t percent = 0;
  bool busy = false;
  std::optional<std::string> error;
  bool operator==(const UpdateView&) const = default;
};

struct ErrorView {
  std::string code;
  std::string text;
  std::int64_t at = 0;
  bool operator==(const ErrorView&) const = default;
};

// A new member needs a line in json::Record<View> as well. The defaulted comparison picks it up by
// itself, so a forgotten line would make two snapshots differ while the table that names the keys
// says nothing of it.
struct View {
  StatusLine status;
  std::optional<SubView> sub;
  std::vector<SavedRow> saved;
  Contacts contacts;
  std::vector<AnnouncementRow> announcements;
  std::optional<std::string> announce_top;
  std::vector<AnnouncementRow> announcements_expired;
  bool core_failed = false;
  bool proxy_taken = false;
  std::optional<ErrorView> last_error;
  bool offline = false;
  bool sub_stale = false;
  std::vector<ShowcaseCard> showcase;
  OnboardingView onboarding;
  std::optional<std::string> notice;
  bool consent_needed = false;
  bool needs_setup = false;
  std::string helper;  // "ready", "starting", "stopped", "not_installed" or "broken"
  bool broken = false;
  bool autostart = false;
  std::optional<LinkView> link;
  std::optional<std::int64_t> connected_since_ms;
  RulesView rules;
  UpdateView update;
  bool operator==(const View&) const = default;
};

// Has the full set of traffic members, so fill_quota fills `used` and `total` here as it does in
// SubView. `masked`, `status`, `server_now`, `saved` and `active` stay with the caller.
struct SubPreview {
  std::string masked;
  std::string status;  // "ok", "expired" or "traffic_used_up"
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> remaining;
  std::int64_t expire = 0;
  std::int64_t server_now = 0;
  bool quota_unknown = false;
  bool expire_unknown = false;
  bool saved = false;
  bool active = false;
  bool operator==(const SubPreview&) const = default;
};

void write_view(std::string& out, const View& v);
std::string view_to_json(const View& v);
void write_sub_preview(std::string& out, const SubPreview& p);

// Traffic figures as the view shows them. Sums and differences of the
// service's numbers saturate: a hostile header must not wrap them around.
struct Quota {
  // Why the sum must saturate: with upload at 2^64 - 1 and download at 1, plain addition gives 0,
  // and a used-up quota would look untouched.
  std::uint64_t used = 0;                  // upload + download
  std::optional<std::uint64_t> total;      // absent when 0 or unreadable
  std::optional<std::uint64_t> remaining;  // absent unless total and both counters read
  bool quota_unknown = false;
  bool expire_unknown = false;
  bool operator==(const Quota&) const = default;
};
Quota quota_of(const UserInfo& info);

// Copies the traffic figures and the expiry into a view record; a saved row
// has no used and total columns.
template <typename Record>
void fill_quota(Record& r, const UserInfo& info) {
  const Quota q = quota_of(info);
  // Asks whether the record has a `total` member. When it has not, the branch is dropped at
  // instantiation, so SavedRow compiles although it has no `used` either. The test looks at
  // `total` alone, so a record with `total` but without `used` does not compile.
  if constexpr (requires { r.total; }) {
    r.used = q.used;
    r.total = q.total;
  }
  // Assigned without a condition, so filling a record again clears a figure left from an earlier
  // fetch when the new one is empty.
  r.remaining = q.remaining;
  // Taken from `info` because Quota holds only the flag for the expiry, not the time itself.
  r.expire = info.expire;
  r.quota_unknown = q.quota_unknown;
  r.expire_unknown = q.expire_unknown;
}

// The line's grade from its delay; without one, `failing` (the line has failed
// probe results) tells "down" from "unknown".
Grade grade_of(std::optional<std::uint32_t> delay_ms, bool failing);
std::string_view grade_label(Grade g);
std::string_view action_label(Action a);

}  // namespace tovan

namespace tovan::json {

// The array size is written out, so a name too many is a compile error, but one too few only
// leaves an empty string at the end.
template <>
struct Enum<LockReason> {
  static constexpr std::string_view name = "LockReason";
  static constexpr std::array<std::string_view, 2> names{"traffic_used_up", "expired"};
};
template <>
struct Enum<Grade> {
  static constexpr std::string_view name = "Grade";
  static constexpr std::array<std::string_view, 5> names{"good", "slow", "very_slow", "down", "unknown"};
};

// Builds the Record of a type with no members: a name and an empty tuple. The closing semicolon is
// left to the place of use, so each use reads like a declaration.
#define TOVAN_EMPTY_RECORD(T, N)                  \
  template <>                                     \
  struct Record<T> {                              \
    static constexpr std::string_view name = N;   \
    static constexpr auto fields = std::tuple{};  \
  }
TOVAN_EMPTY_RECORD(status::Off, "Off");
TOVAN_EMPTY_RECORD(status::Connecting, "Connecting");
TOVAN_EMPTY_RECORD(status::Connected, "Connected");
TOVAN_EMPTY_RECORD(status::Retrying, "Retrying");
#undef TOVAN_EMPTY_RECORD

template <>
struct Record<status::Locked> {
  static constexpr std::string_view name = "Locked";
  static constexpr auto fields = std::tuple{field("reason", &status::Locked::reason)};
};
// The tags follow the order of the alternatives in StatusKind: index 0 is Off and "off", index 4
// is Locked and "locked". Reordering the variant without the tags would label one state as
// another.
template <>
struct Union<StatusKind> {
  static constexpr std::string_view name = "StatusKind";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 5> tags{"off", "connecting", "connected", "retrying", "locked"};
};
// The key "kind" here names the member that holds the state; the tag inside that state is also
// called "kind", set in Union<StatusKind>. They are two levels, not one key given twice.
template <>
struct Record<StatusLine> {
  using S = StatusLine;
  static constexpr std::string_view name = "StatusLine";
  static constexpr auto fields = std::tuple{field("kind", &S::kind), field("color", &S::color),
                                            field("title", &S::title), field("line", &S::line), field("on", &S::on)};
};
// Key and member are paired by hand. The compiler checks that the member exists, not that the text
// fits it, so swapping two members of one type, such as `used` and `total`, would go unnoticed.
template <>
struct Record<SubView> {
  using S = SubView;
  static constexpr std::string_view name = "SubView";
  static constexpr auto fields =
      std::tuple{field("masked", &S::masked),       field("used", &S::used),
                 field("total", &S::total),         field("remaining", &S::remaining),
                 field("expire", &S::expire),       field("server_now", &S::server_now),
                 field("quota_unknown", &S::quota_unknown), field("expire_unknown", &S::expire_unknown)};
};
template <>
struct Record<SavedRow> {
  using S = SavedRow;
  static constexpr std::string_view name = "SavedRow";
  static constexpr auto fields =
      std::tuple{field("index", &S::index),   field("masked", &S::masked),
                 field("active", &S::active), field("status", &S::status),
                 field("remaining", &S::remaining), field("expire", &S::expire),
                 field("quota_unknown", &S::quota_unknown), field("expire_unknown", &S::expire_unknown)};
};
template <>
struct Record<AnnouncementRow> {
  using A = AnnouncementRow;
  static constexpr std::string_view name = "AnnouncementRow";
  static constexpr auto fields =
      std::tuple{field("id", &A::id),       field("date", &A::date),       field("text", &A::text),
                 field("level", &A::level), field("has_url", &A::has_url), field("unread", &A::unread)};
};
template <>
struct Record<ShowcaseCard> {
  using C = ShowcaseCard;
  static constexpr std::string_view name = "ShowcaseCard";
  static constexpr auto fields =
      std::tuple{field("id", &C::id),     field("name", &C::name),     field("tagline", &C::tagline),
                 field("tags", &C::tags), field("icon", &C::icon),     field("action", &C::action),
                 field("label", &C::label)};
};
template <>
struct Record<OnboardingView> {
  using O = OnboardingView;
  static constexpr std::string_view name = "OnboardingView";
  static constexpr auto fields = std::tuple{field("welcome_done", &O::welcome_done), field("tips_seen", &O::tips_seen),
                                            field("show_guide", &O::show_guide), field("show_coach", &O::show_coach)};
};
template <>
struct Record<ProbeProgress> {
  using P = ProbeProgress;
  static constexpr std::string_view name = "ProbeProgress";
  static constexpr auto fields =
      std::tuple{field("percent", &P::percent), field("initial", &P::initial), field("manual", &P::manual)};
};
template <>
struct Record<ProbeOutcome> {
  static constexpr std::string_view name = "ProbeOutcome";
  static constexpr auto fields = std::tuple{field("kind", &ProbeOutcome::kind), field("at_ms", &ProbeOutcome::at_ms)};
};
template <>
struct Record<LinkView> {
  using L = LinkView;
  static constexpr std::string_view name = "LinkView";
  static constexpr auto fields =
      std::tuple{field("delay", &L::delay),         field("grade", &L::grade),     field("grade_label", &L::grade_label),
                 field("tested_at", &L::tested_at), field("probing", &L::probing), field("outcome", &L::outcome)};
};
// `action` goes through the enum's own names and `action_label` is free text, so rewording a label
// leaves the value the interface branches on as it is.
template <>
struct Record<RuleRow> {
  using R = RuleRow;
  static constexpr std::string_view name = "RuleRow";
  static constexpr auto fields =
      std::tuple{field("index", &R::index),   field("value", &R::value),
                 field("kind", &R::kind),     field("action", &R::action),
                 field("action_label", &R::action_label), field("enabled", &R::enabled)};
};
template <>
struct Record<RulesView> {
  using R = RulesView;
  static constexpr std::string_view name = "RulesView";
  static constexpr auto fields = std::tuple{field("custom", &R::custom), field("smart", &R::smart),
                                            field("block_ads", &R::block_ads), field("updated_at", &R::updated_at)};
};
template <>
struct Record<UpdateView> {
  using U = UpdateView;
  static constexpr std::string_view name = "UpdateView";
  static constexpr auto fields =
      std::tuple{field("phase", &U::phase),     field("current", &U::current), field("version", &U::version),
                 field("percent", &U::percent), field("busy", &U::busy),       field("error", &U::error)};
};
template <>
struct Record<ErrorView> {
  static constexpr std::string_view name = "ErrorView";
  static constexpr auto fields =
      std::tuple{field("code", &ErrorView::code), field("text", &ErrorView::text), field("at", &ErrorView::at)};
};
// The fields stand in the order of the struct's members, which makes it easy to compare the two
// lists when one is added. The nested records, such as `sub`, `link` and `rules`, have tables of
// their own above.
template <>
struct Record<View> {
  static constexpr std::string_view name = "View";
  static constexpr auto fields = std::tuple{
      field("status", &View::status),
      field("sub", &View::sub),
      field("saved", &View::saved),
      field("contacts", &View::contacts),
      field("announcements", &View::announcements),
      field("announce_top", &View::announce_top),
      field("announcements_expired", &View::announcements_expired),
      field("core_failed", &View::core_failed),
      field("proxy_taken", &View::proxy_taken),
      field("last_error", &View::last_error),
      field("offline", &View::offline),
      field("sub_stale", &View::sub_stale),
      field("showcase", &View::showcase),
      field("onboarding", &View::onboarding),
      field("notice", &View::notice),
      field("consent_needed", &View::consent_needed),
      field("needs_setup", &View::needs_setup),
      field("helper", &View::helper),
      field("broken", &View::broken),
      field("autostart", &View::autostart),
      field("link", &View::link),
      field("connected_since_ms", &View::connected_since_ms),
      field("rules", &View::rules),
      field("update", &View::update),
  };
};
// Repeats the quota and expiry keys of SubView under the same names, so one piece of interface
// code can read the figures from either record.
template <>
struct Record<SubPreview> {
  using P = SubPreview;
  static constexpr std::string_view name = "SubPreview";
  static constexpr auto fields = std::tuple{
      field("masked", &P::masked),         field("status", &P::status),
      field("used", &P::used),             field("total", &P::total),
      field("remaining", &P::remaining),   field("expire", &P::expire),
      field("server_now", &P::server_now), field("quota_unknown", &P::quota_unknown),
      field("expire_unknown", &P::expire_unknown), field("saved", &P::saved),
      field("active", &P::active)};
};

}  // namespace tovan::json
