#pragma once
// The back end of a program built without the engine: every command fails
// with the generic text, the window shows, and quitting still ends the
// process with 0. The page then shows its start-failure screen.

#include "tovan/shell/backend.hpp"

namespace tovan::shell {

class UnavailableBackend final : public Backend, private app::CommandHandler {
 public:
  tl::expected<void, std::string> start(app::AppPort& port, const StartInfo& info) override;
  app::CommandHandler& commands() override { return *this; }
  bool ready() const override { return false; }
  bool needs_consent() override { return true; }
  void start_startup_task() override {}
  void on_focus() override {}
  void tray_toggle() override {}
  void tray_quit() override;

 private:
  void call(std::string command, std::string args_json,
            std::function<void(app::CommandReply)> done) override;
  app::AppPort* port_ = nullptr;
};

}  // namespace tovan::shell
