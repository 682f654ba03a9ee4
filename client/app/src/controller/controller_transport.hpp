#pragma once
// One exchange with the core's controller, as the system's HTTP stack makes
// it: libcurl on Linux, WinHTTP on Windows. Never through any proxy.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tovan/app/controller/controller_client.hpp"

namespace tovan::app {

// A controller answer larger than this is refused rather than held in memory.
inline constexpr std::size_t kMaxControllerReplyBytes = 16 * 1024 * 1024;

struct ControllerReply {
  long status = 0;
  std::string body;
};

struct ControllerCall {
  const char* method = "GET";
  std::string url;
  std::string authorization;  // the header's value
  const std::optional<std::string>* body = nullptr;  // sent as JSON; null or empty: no body
  std::chrono::milliseconds timeout{0};
};

class ControllerTransport {
 public:
  virtual ~ControllerTransport() = default;
  // The answer of a 2xx status, else the failure: Timeout when the call's
  // time-out passed, Body for an answer past the size limit, Status for any
  // other status, Transport for the rest.
  virtual tl::expected<ControllerReply, ControllerError> exchange(const ControllerCall& call) = 0;
};

// Null when the system's HTTP stack cannot be set up.
std::unique_ptr<ControllerTransport> make_controller_transport();

}  // namespace tovan::app
