#include "tovan/shell/page_policy.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tovan/core/command_args.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan::shell {

using nlohmann::json;

bool is_app_address(std::string_view uri) {
  if (!uri.starts_with(kPageRoot)) return false;
  // No user part, port or second authority can hide behind the prefix, since
  // it ends with the path's slash; refuse backslashes some parsers read as one.
  return uri.find('\\') == std::string_view::npos;
}

ProcessOptions read_process_options(std::span<const std::string_view> args) {
  ProcessOptions o;
  for (auto a : args) {
    if (a == "--autostart") o.autostart = true;
    if (a == "--test-automation") o.automation = true;
  }
  return o;
}

namespace {

bool plain_name(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

tl::expected<BridgeRequest, std::string> window_op(std::string_view op, const json& args) {
  const auto label = args.find("label");
  if (label == args.end() || *label != "main") return tl::unexpected(std::string("window: unknown window"));
  if (op == "minimize") return WindowOp::Minimize;
  if (op == "hide") return WindowOp::Hide;
  if (op == "start_dragging") return WindowOp::StartDragging;
  return tl::unexpected(std::string("window: operation not permitted"));
}

// The framework's invalid-argument error for a message that does not read
// as one; its command is unknown, since nothing of it was read.
std::string unreadable(tovan::json::Error cause) {
  return InvalidArgument{"?", "args", std::move(cause)}.message();
}

}  // namespace

tl::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view message) {
  // The strict reader first: it refuses nesting beyond its limit before
  // anything walks the value recursively, so no message can exhaust the
  // window thread's stack.
  auto checked = tovan::json::parse_strict(message);
  if (!checked) return tl::unexpected(unreadable(std::move(checked.error())));
  const json m = json::parse(message, nullptr, false);
  if (!m.is_object()) return tl::unexpected(std::string("bridge: message is not an object"));
  const auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return tl::unexpected(std::string("bridge: no command name"));
  const auto args_it = m.find("args");
  const json args = args_it == m.end() || args_it->is_null() ? json::object() : *args_it;
  if (!args.is_object()) return tl::unexpected(std::string("bridge: arguments are not an object"));

  const std::string& name = cmd->get_ref<const std::string&>();
  if (name.starts_with("window:")) return window_op(std::string_view(name).substr(7), args);
  if (!plain_name(name)) return tl::unexpected(std::string("bridge: command not permitted"));
  return CommandCall{name, args.dump()};
}

std::string bridge_reply(const app::CommandReply& reply) {
  if (!reply) return json{{"ok", false}, {"error", reply.error()}}.dump();
  if (!json::accept(*reply)) return json{{"ok", false}, {"error", "bridge: bad result"}}.dump();
  return R"({"ok":true,"value":)" + *reply + "}";
}

tl::expected<std::string, std::string> event_script(std::string_view event,
                                                    std::string_view payload_json) {
  const bool name_ok = !event.empty() && event.size() <= 64 &&
                       std::all_of(event.begin(), event.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  if (!name_ok) return tl::unexpected(std::string("event: bad name"));
  // JSON is a subset of script expressions, so a checked payload cannot
  // break out of the call; anything else is refused.
  if (!json::accept(payload_json)) return tl::unexpected(std::string("event: payload is not JSON"));
  std::string s = "window.__TOVAN_EVENT__&&window.__TOVAN_EVENT__(\"";
  s.append(event);
  s.append("\",");
  s.append(payload_json);
  s.append(");");
  return s;
}

}  // namespace tovan::shell
