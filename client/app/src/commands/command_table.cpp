/*
 * Keeps one fixed table that describes each command: its name, its arguments in order with their
 * types, the kind of answer, and the flags engine, app and sync. Lookup by name, the JSON export
 * and the argument reader all work from this table, so they cannot disagree about a command. A
 * caller finds an entry, then hands it to the argument reader with the raw JSON text and gets the
 * values back in the entry's order. Command bodies fetch values by that position, so reordering
 * the arguments of an entry means changing its body too.
 */
#include "tovan/app/commands/command_table.hpp"

#include <nlohmann/json.hpp>

#include "tovan/core/command_args.hpp"

namespace tovan::app {

namespace {

using enum ArgType;

// The name and result arrive as views, so they must point at text that lives as long as the table;
// the callers here pass string literals. The flags keep the defaults of CommandSpec until a
// wrapper changes them.
CommandSpec cmd(std::string_view name, std::vector<ArgSpec> args, std::string_view result) {
  return CommandSpec{name, std::move(args), result};
}
// Takes the spec by value and returns the changed copy, so wrappers can be nested in one
// expression, as open_site does.
CommandSpec with_app(CommandSpec c) {
  c.app = true;
  return c;
}
// The trial commands and open_site never touch the engine.
CommandSpec no_engine(CommandSpec c) {
  // With this false the dispatcher does not ask for the engine: the call goes ahead even before
  // one is set, and its body gets a null engine pointer.
  c.engine = false;
  return c;
}

// Built on the first call and constant afterwards, so pointers and references to its entries stay
// valid. The dispatcher relies on this when a coroutine keeps a reference to its entry across
// suspensions.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> t = [] {
    // Made apart from the list because no wrapper sets sync. A sync entry is looked up among the
    // sync bodies and answered before dispatch returns.
    CommandSpec open_site = no_engine(with_app(cmd("open_site", {{"page", OptText}}, "null")));
    open_site.sync = true;
    return std::vector<CommandSpec>{
        cmd("get_view", {}, "View"),
        cmd("import_sub", {{"input", Text}, {"activate", Flag}}, "null"),
        cmd("switch_sub", {{"index", Index}}, "null"),
        cmd("remove_sub", {{"index", Index}}, "null"),
        cmd("preview_sub", {{"input", Text}}, "SubPreview"),
        cmd("copy_sub_id", {{"index", OptIndex}}, "text"),
        cmd("share", {}, "ShareCode"),
        cmd("set_on", {{"on", Flag}}, "null"),
        cmd("setup_helper", {}, "null"),
        cmd("retry_core", {}, "null"),
        cmd("restore_proxy", {}, "null"),
        with_app(cmd("quit_app", {}, "null")),
        cmd("add_rule", {{"input", Text}, {"action", RuleAction}}, "null"),
        cmd("update_rule", {{"index", Index}, {"input", Text}, {"action", RuleAction}}, "null"),
        cmd("move_rule", {{"from", Index}, {"to", Index}}, "null"),
        cmd("toggle_rule", {{"index", Index}, {"on", Flag}}, "null"),
        cmd("remove_rule", {{"index", Index}}, "null"),
        cmd("set_smart", {{"on", Flag}}, "null"),
        cmd("set_block_ads", {{"on", Flag}}, "null"),
        cmd("read_announce", {{"ids", TextList}}, "null"),
        with_app(cmd("open_announce_url", {{"id", Text}}, "null")),
        with_app(cmd("open_contact", {{"kind", Text}, {"purpose", OptText}, {"showcase", OptText}}, "null")),
        cmd("contact_qr", {{"showcase", OptText}}, "text or null"),
        with_app(cmd("open_showcase", {{"id", Text}}, "null")),
        open_site,
        cmd("welcome_done", {}, "null"),
        cmd("guide_done", {}, "null"),
        cmd("coach_done", {}, "null"),
        cmd("tip_seen", {{"id", Text}}, "null"),
        cmd("reset_onboarding", {}, "null"),
        cmd("accept_rules", {}, "null"),
        cmd("clear_notice", {}, "null"),
        cmd("set_autostart", {{"on", Flag}}, "null"),
        cmd("check_update", {}, "null"),
        cmd("install_update", {}, "null"),
        no_engine(cmd("trial_status", {}, "TrialResult")),
        no_engine(cmd("trial_captcha", {}, "TrialResult")),
        no_engine(cmd("trial_send_code",
                      {{"email", Text}, {"phone", Text}, {"captchaId", Text}, {"captchaAnswer", Text}},
                      "TrialResult")),
        no_engine(cmd("trial_resend_code", {{"email", Text}, {"captchaId", Text}, {"captchaAnswer", Text}},
                      "TrialResult")),
        no_engine(cmd("trial_verify",
                      {{"email", Text}, {"phone", Text}, {"emailCode", Text}, {"smsCode", OptText}},
                      "TrialResult")),
        no_engine(cmd("trial_resend_verify", {{"email", Text}, {"emailCode", Text}}, "TrialResult")),
    };
  }();
  return t;
}

// Reads one argument as T and wraps it in the common value type, reducing a failure to its message
// text. Naming T in the construction fixes which alternative is stored instead of leaving it to
// conversion rules.
template <class T>
tl::expected<ArgValue, std::string> read_one(const json::Value& args, std::string_view command,
                                             std::string_view key) {
  auto r = read_arg<T>(args, command, key);
  if (!r) return tl::unexpected(r.error().message());
  return ArgValue(std::in_place_type<T>, std::move(*r));
}

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

// Matches the exact name by a linear scan. The pointer stays valid because the table never
// changes; an unknown name gives nullptr.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The switch has no default, so a compiler can warn when a new ArgType lacks a name; the final
// return covers values outside the enumerators.
std::string_view arg_type_name(ArgType t) {
  switch (t) {
    case Text: return "text";
    case OptText: return "optional text";
    case Flag: return "flag";
    case Index: return "index";
    case OptIndex: return "optional index";
    case TextList: return "list of text";
    case RuleAction: return "rule action";
  }
  return "?";
}

std::string command_table_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : table()) {
    // Started as an explicit array so that a command without arguments exports [] and not null.
    // For switch_sub the loop gives [{"key": "index", "type": "index"}].
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const auto& a : c.args) args.push_back({{"key", a.key}, {"type", arg_type_name(a.type)}});
    out.push_back({{"name", c.name},
                   {"args", std::move(args)},
                   {"result", c.result},
                   {"engine", c.engine},
                   {"app", c.app},
                   {"sync", c.sync}});
  }
  return nlohmann::ordered_json{{"commands", std::move(out)}}.dump(2) + "\n";
}

// Empty text counts as an empty object. Text that does not parse is replaced by an empty value and
// not reported as such, so an error can only come from reading an argument, and a command without
// arguments accepts any text. Reading stops at the first argument that fails.
tl::expected<CommandArgs, std::string> read_command_args(const CommandSpec& entry, std::string_view args_json) {
  auto parsed = json::parse_lenient(args_json.empty() ? std::string_view("{}") : args_json);
  json::Value args = parsed ? std::move(*parsed) : json::Value();
  CommandArgs out;
  for (const auto& a : entry.args) {
    // A default v counts as success, so a new ArgType without a case below would pass a default
    // value on to the body.
    tl::expected<ArgValue, std::string> v;
    switch (a.type) {
      case Text: v = read_one<std::string>(args, entry.name, a.key); break;
      case OptText: v = read_one<std::optional<std::string>>(args, entry.name, a.key); break;
      case Flag: v = read_one<bool>(args, entry.name, a.key); break;
      case Index: v = read_one<std::uint64_t>(args, entry.name, a.key); break;
      case OptIndex: v = read_one<std::optional<std::uint64_t>>(args, entry.name, a.key); break;
      case TextList: v = read_one<std::vector<std::string>>(args, entry.name, a.key); break;
      case RuleAction: {
        // This reader is not given a.key, so the key written in the table has no influence on what
        // it looks up.
        auto r = parse_rule_action_arg(args, entry.name);
        if (!r) return tl::unexpected(r.error().message());
        v = ArgValue(*r);
        break;
      }
    }
    if (!v) return tl::unexpected(std::move(v.error()));
    // An absent optional argument still takes its place in the list, so later positions do not
    // shift: the showcase of open_contact is value 2 whether or not a purpose was sent.
    out.values.push_back(std::move(*v));
  }
  return out;
}

}  // namespace tovan::app
