/*
 * Builds the engine's program on a thread of its own and passes calls on to it. Calls that come
 * before the build ends are held, up to kMaxHeldCalls, and replayed by the building thread; past
 * that limit or after a failed build they are answered with an error. mu_ guards program_, failed_
 * and held_, which those threads share.
 */
#include "tovan/shell/engine_backend.hpp"

#include <exception>
#include <utility>

#include "tovan/core/messages.hpp"

namespace tovan::shell {

void EngineBackend::start(app::AppPort& port, const StartInfo& info, std::function<void(Started)> started) {
  port_ = &port;
  // `info` and `started` are copied into the thread but `port` is only referenced, so it must live
  // until stop() has joined.
  builder_ = std::thread([this, &port, info, started = std::move(started)] { build(port, info, started); });
}

void EngineBackend::build(app::AppPort& port, StartInfo info, const std::function<void(Started)>& started) {
  std::unique_ptr<app::Program> program;
  bool consent = true;
  std::string error;
  try {
    program = std::make_unique<app::Program>(port, std::move(inputs_));
    program->start(info);
    consent = program->needs_consent();
  } catch (const std::exception& ex) {
    error = std::string("engine: ") + ex.what();
  }
  std::vector<HeldCall> held;
  {
    // The outcome is set and the held calls taken under one lock, so no call can be queued after
    // the queue was emptied for good.
    std::lock_guard lock(mu_);
    if (error.empty()) {
      program_ = std::move(program);
    } else {
      failed_ = true;
    }
    held = std::exchange(held_, {});
  }
  // Replayed without the lock, because call() takes mu_ itself. After a failed build this answers
  // each held call with the error.
  for (auto& c : held) call(std::move(c.command), std::move(c.args_json), std::move(c.done));
  if (!error.empty()) {
    started(tl::unexpected(std::move(error)));
  } else {
    started(consent);
  }
}

void EngineBackend::stop() {
  // Joined first, or the builder could still store a program after this function had taken it.
  if (builder_.joinable()) builder_.join();
  std::unique_ptr<app::Program> program;
  {
    std::lock_guard lock(mu_);
    program = std::move(program_);
  }
  program.reset();
}

app::Program* EngineBackend::program() {
  std::lock_guard lock(mu_);
  return program_.get();
}

void EngineBackend::start_startup_task() {
  if (auto* p = program()) p->start_startup_task();
}

void EngineBackend::on_focus() {
  if (auto* p = program()) p->on_focus();
}

void EngineBackend::push_view() {
  if (auto* p = program()) p->push_view();
}

void EngineBackend::tray_toggle() {
  if (auto* p = program()) p->tray_toggle();
}

void EngineBackend::tray_quit() {
  if (auto* p = program()) {
    p->tray_quit();
  } else if (port_) {
    port_->exit(0);
  }
}

void EngineBackend::call(std::string command, std::string args_json,
                         std::function<void(app::CommandReply)> done) {
  app::Program* p = nullptr;
  {
    std::lock_guard lock(mu_);
    p = program_.get();
    if (!p && !failed_ && held_.size() < kMaxHeldCalls) {
      held_.push_back({std::move(command), std::move(args_json), std::move(done)});
      return;
    }
  }
  if (!p) {
    done(tl::unexpected(message_text(MessageCode::OperationFailed)));
    return;
  }
  p->commands().call(std::move(command), std::move(args_json), std::move(done));
}

}  // namespace tovan::shell
