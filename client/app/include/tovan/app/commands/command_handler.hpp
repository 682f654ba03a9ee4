#pragma once
// The page's road into the application: a command name and its JSON
// arguments in, a JSON result or a user-facing error text out. The window's
// bridge calls it; the command dispatch implements it.

#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace tovan::app {

// The command's JSON result as text ("null" for none), or its error text.
using CommandReply = tl::expected<std::string, std::string>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Runs `command` with `args_json` (a JSON object as text). `done` is called
  // exactly once, on any thread, possibly before call() returns.
  virtual void call(std::string command, std::string args_json,
                    std::function<void(CommandReply)> done) = 0;
};

}  // namespace tovan::app
