#include "tovan/app/http/http_client.hpp"
#include "tovan/platform/local_port.hpp"

namespace tovan::app {

namespace {
class SystemLocalPorts final : public LocalPorts {
 public:
  std::optional<std::uint16_t> free_local_port() override { return platform::bind_free_loopback_port(); }
};
}  // namespace

LocalPorts& system_local_ports() {
  static SystemLocalPorts ports;
  return ports;
}

std::optional<std::uint16_t> free_local_port_other_than(LocalPorts& ports, std::uint16_t taken) {
  // The system rarely hands out the same port twice in a row; a few tries
  // are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto port = ports.free_local_port();
    if (!port) return std::nullopt;
    if (*port != taken) return port;
  }
  return std::nullopt;
}

}  // namespace tovan::app
