#pragma once
// The back end of the real program: the engine put together by
// app::Program, built when the set-up hook starts it.

#include <memory>

#include "tovan/app/program.hpp"
#include "tovan/shell/backend.hpp"

namespace tovan::shell {

class EngineBackend final : public Backend, private app::CommandHandler {
 public:
  // `inputs` go to the program at start(); the release program passes none.
  explicit EngineBackend(app::ProgramInputs inputs = {}) : inputs_(std::move(inputs)) {}

  tl::expected<void, std::string> start(app::AppPort& port, const StartInfo& info) override;
  app::CommandHandler& commands() override { return *this; }
  bool needs_consent() override;
  void start_startup_task() override;
  void on_focus() override;
  void push_view() override;
  void tray_toggle() override;
  void tray_quit() override;
  // Ends the engine's threads; call after the event loop, while the
  // desktop it reports to still exists.
  void stop() { program_.reset(); }

 private:
  // The window exists before the engine: calls made before start() fail.
  void call(std::string command, std::string args_json,
            std::function<void(app::CommandReply)> done) override;

  app::ProgramInputs inputs_;
  app::AppPort* port_ = nullptr;
  // None before start(); the program's own handlers do nothing until its
  // engine is built.
  std::unique_ptr<app::Program> program_;
};

}  // namespace tovan::shell
