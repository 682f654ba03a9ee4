#include "tovan/shell/engine_backend.hpp"

#include <exception>

#include "tovan/core/messages.hpp"

namespace tovan::shell {

tl::expected<void, std::string> EngineBackend::start(app::AppPort& port, const StartInfo& info) {
  port_ = &port;
  try {
    program_ = std::make_unique<app::Program>(port, std::move(inputs_));
    program_->start(info);
  } catch (const std::exception& ex) {
    return tl::unexpected(std::string("engine: ") + ex.what());
  }
  return {};
}

bool EngineBackend::needs_consent() { return !program_ || program_->needs_consent(); }

void EngineBackend::start_startup_task() {
  if (program_) program_->start_startup_task();
}

void EngineBackend::on_focus() {
  if (program_) program_->on_focus();
}

void EngineBackend::push_view() {
  if (program_) program_->push_view();
}

void EngineBackend::tray_toggle() {
  if (program_) program_->tray_toggle();
}

void EngineBackend::tray_quit() {
  if (program_) {
    program_->tray_quit();
  } else if (port_) {
    port_->exit(0);
  }
}

void EngineBackend::call(std::string command, std::string args_json,
                         std::function<void(app::CommandReply)> done) {
  if (!program_) {
    done(tl::unexpected(message_text(MessageCode::OperationFailed)));
    return;
  }
  program_->commands().call(std::move(command), std::move(args_json), std::move(done));
}

}  // namespace tovan::shell
