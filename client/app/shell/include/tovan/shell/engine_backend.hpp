#pragma once
// The back end of the real program: the engine put together by
// app::Program, built on a thread of its own when the set-up hook starts it,
// so the window shows and loads its page meanwhile.

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tovan/app/program.hpp"
#include "tovan/shell/backend.hpp"

namespace tovan::shell {

class EngineBackend final : public Backend, private app::CommandHandler {
 public:
  // `inputs` go to the program at start(); the release program passes none.
  explicit EngineBackend(app::ProgramInputs inputs = {}) : inputs_(std::move(inputs)) {}
  ~EngineBackend() override { stop(); }

  void start(app::AppPort& port, const StartInfo& info, std::function<void(Started)> started) override;
  app::CommandHandler& commands() override { return *this; }
  void start_startup_task() override;
  void on_focus() override;
  void push_view() override;
  void tray_toggle() override;
  void tray_quit() override;
  // Waits for a start under way, then ends the engine's threads; call after
  // the event loop, while the desktop it reports to still exists.
  void stop();

  // Calls held until the engine is built; more are refused.
  static constexpr std::size_t kMaxHeldCalls = 64;

 private:
  struct HeldCall {
    std::string command;
    std::string args_json;
    std::function<void(app::CommandReply)> done;
  };

  // Calls made before the engine exists wait for it: the page asks for its
  // view as soon as it loads, which is now before the engine is built.
  void call(std::string command, std::string args_json,
            std::function<void(app::CommandReply)> done) override;
  void build(app::AppPort& port, StartInfo info, const std::function<void(Started)>& started);
  app::Program* program();

  app::ProgramInputs inputs_;
  app::AppPort* port_ = nullptr;
  std::thread builder_;
  std::mutex mu_;
  // Set once, by the builder, under mu_; lives until stop().
  std::unique_ptr<app::Program> program_;
  bool failed_ = false;
  std::vector<HeldCall> held_;
};

}  // namespace tovan::shell
