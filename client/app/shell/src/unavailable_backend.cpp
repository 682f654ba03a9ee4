/*
 * Takes the engine's place in a build without one: start succeeds and logs the lack, each command
 * fails at once, and quitting still works through the port that start keeps.
 */
#include "tovan/shell/unavailable_backend.hpp"

#include "tovan/core/messages.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::shell {

tl::expected<void, std::string> UnavailableBackend::start(app::AppPort& port, const StartInfo&) {
  port_ = &port;
  platform::log_line(platform::kLevelError, "engine: not part of this build; commands fail");
  return {};
}

void UnavailableBackend::tray_quit() {
  if (port_) port_->exit(0);
}

void UnavailableBackend::call(std::string, std::string, std::function<void(app::CommandReply)> done) {
  done(tl::unexpected(message_text(MessageCode::OperationFailed)));
}

}  // namespace tovan::shell
