#pragma once
// The helper's controller relay apart from the sessions that drive it: its
// HTTP (relay_wire.hpp) and the configuration a core is given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/helper/relay_wire.hpp"

namespace tovan::helper {

// The configuration as the core runs it: its controller moved from the
// address the application knows (where the helper listens) to the socket
// (on Windows: the named pipe) only the helper reaches. The text must have passed check_core_config.
tl::expected<std::string, std::string> core_side_config(std::string_view config,
                                                        const std::filesystem::path& socket);

// A PUT /configs body: {"payload": configuration} and nothing else, the
// configuration passing the same check as a start. The body the core gets.
tl::expected<std::string, HttpRefusal> checked_configs_body(std::string_view body,
                                                           const std::filesystem::path& socket);

// What a checked configuration says about where the application calls
// the controller and which port the core must serve.
struct ControllerSettings {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string secret;
  std::optional<std::uint16_t> mixed_port;
};
tl::expected<ControllerSettings, std::string> controller_settings(std::string_view config);

}  // namespace tovan::helper
