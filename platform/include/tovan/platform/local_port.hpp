#pragma once
#include <cstdint>
#include <optional>

namespace tovan::platform {

// Binds a TCP listener to 127.0.0.1 on port 0, reads the port the system
// chose and closes the listener. None when the bind or the query fails.
std::optional<std::uint16_t> bind_free_loopback_port();

}  // namespace tovan::platform
