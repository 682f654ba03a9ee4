#pragma once
// What the page may do: where the window may navigate, the content-security
// policy it is served with, and which messages of its bridge are accepted.
// Kept apart from the window so the rules are tested without a display.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "tovan/app/commands/command_handler.hpp"

namespace tovan::shell {

inline constexpr std::string_view kAppScheme = "tovan";
inline constexpr std::string_view kPageRoot = "tovan://localhost/";
inline constexpr std::string_view kStartPage = "tovan://localhost/index.html";

// Scripts, styles and images only from the page's own origin (styles also
// inline, images also data: addresses); the page talks to the application
// through its bridge, so it may open no connection at all, and it needs no
// frames, so it may load none.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'; frame-ancestors 'none'";

// True only for addresses under kPageRoot: the window never leaves the
// application's own pages.
bool is_app_address(std::string_view uri);

// The arguments the program reads itself. Everything else is ignored.
struct ProcessOptions {
  bool autostart = false;   // "--autostart": started at log-on
  bool automation = false;  // "--test-automation": lets WebDriver drive the window
};
ProcessOptions read_process_options(std::span<const std::string_view> args);

// The window operations of the page's title bar, the only framework
// operations the page is granted.
enum class WindowOp { Minimize, Hide, StartDragging };

struct CommandCall {
  std::string name;
  std::string args_json;  // a JSON object
};

using BridgeRequest = std::variant<CommandCall, WindowOp>;

// Reads one message of the page's bridge, {"cmd": name, "args": {...}}.
// "window:minimize", "window:hide" and "window:start_dragging" with the
// label "main" are window operations; any other "window:" or framework
// operation is refused, as is a name that is not a plain command name. A
// message the strict JSON reader refuses (nesting beyond its limit included)
// gets the invalid-argument error.
tl::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view message);

// The bridge's answer to the page: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. A result that is not JSON becomes an error.
std::string bridge_reply(const app::CommandReply& reply);

// The script that hands an event to the page, or nothing when the name is
// not an event name or the payload is not JSON (it is spliced into script).
tl::expected<std::string, std::string> event_script(std::string_view event,
                                                    std::string_view payload_json);

}  // namespace tovan::shell
