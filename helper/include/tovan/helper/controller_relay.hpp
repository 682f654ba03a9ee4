#pragma once
// The controller address the application knows is served by the helper:
// the core's own controller listens on a socket only the helper reaches,
// and the relay passes on the calls the application makes, with every
// configuration checked as a start checks it. One relay per running core.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace tovan::helper {

struct RelaySettings {
  std::string host;  // a loopback address, as the configuration names it
  std::uint16_t port = 0;
  std::string secret;
  std::filesystem::path core_socket;
  // Whether the core now serves its mixed port itself. Until it does, the
  // core does not count as up: its version call answers 503.
  std::function<bool()> core_serves_mixed_port;
  // One line for the helper's error stream.
  std::function<void(const std::string&)> report;
  // A version call this soon after the relay started waits for the core to
  // take its ports, looking every `ready_poll`, instead of answering 503 at
  // once: a core starts in tens of milliseconds, and the application asks
  // again only after a pause of hundreds. Later calls answer at once.
  std::chrono::milliseconds start_grace{1000};
  std::chrono::milliseconds ready_poll{5};
  // Any local program may connect: until a caller has shown the secret it
  // has `head_timeout` to send its whole head, and at most `max_unproven`
  // such connections are kept, a new one ending the oldest. The application
  // sends its head at once, so callers without the secret never take its turn.
  std::chrono::milliseconds head_timeout{3000};
  std::size_t max_unproven = 32;
  // The application's own call time-out is 8 s, a rule-set refresh 120 s.
  std::chrono::milliseconds client_timeout{10000};
  std::chrono::milliseconds core_timeout{130000};
  // Calls under way that showed the secret; one more is answered 503.
  std::size_t max_sessions = 256;
};

class ControllerRelay {
 public:
  // Listens at once; a port that cannot be taken is an error.
  static tl::expected<std::unique_ptr<ControllerRelay>, std::string> start(RelaySettings settings);
  // Stops listening and drops every call under way.
  ~ControllerRelay();
  ControllerRelay(const ControllerRelay&) = delete;
  ControllerRelay& operator=(const ControllerRelay&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit ControllerRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovan::helper
