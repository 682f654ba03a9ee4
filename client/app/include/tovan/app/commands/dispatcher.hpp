#pragma once
// The command handler the window's bridge calls: matches the name against the
// command table, reads the arguments, and runs the body as its own task (only
// open_site runs inside the call). The handler itself never waits.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tovan/app/commands/command_handler.hpp"
#include "tovan/app/commands/command_table.hpp"
#include "tovan/app/engine/app_port.hpp"

namespace tovan::app {

class Engine;

// What one body gets: the engine (null for the commands that need none), the
// application handle, and its typed arguments.
struct CommandCall {
  std::shared_ptr<Engine> e;
  AppPort& app;
  const CommandArgs& args;
};

using AsyncBody = std::function<asio::awaitable<CommandReply>(CommandCall)>;
using SyncBody = std::function<CommandReply(CommandCall)>;

struct CommandBodies {
  std::map<std::string, AsyncBody, std::less<>> async;
  std::map<std::string, SyncBody, std::less<>> sync;
};

class CommandDispatcher : public CommandHandler {
 public:
  CommandDispatcher(asio::any_io_executor executor, AppPort& app, CommandBodies bodies);

  // The set-up hook registers the engine once it is built; commands that
  // need it fail until then.
  void set_engine(std::shared_ptr<Engine> e);

  // Takes the call over and returns true for the 41 names; returns false and
  // leaves `done` uncalled for any other name.
  bool dispatch(std::string_view command, std::string args_json, std::function<void(CommandReply)>& done);

  // An unknown name is answered with the not-found error.
  void call(std::string command, std::string args_json, std::function<void(CommandReply)> done) override;

 private:
  std::shared_ptr<Engine> engine() const;

  asio::any_io_executor executor_;
  AppPort& app_;
  CommandBodies bodies_;
  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace tovan::app
