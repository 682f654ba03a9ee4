/*
 * Takes a command name with its JSON arguments, finds the table entry and runs the body registered
 * under that name. Sync commands answer before dispatch returns; the others run as a coroutine on
 * the executor and answer later through the callback. The engine pointer can be set after
 * construction and is guarded by the mutex; until then, commands that need it are answered with an
 * error. Unreadable arguments and standard exceptions from async bodies also become error replies.
 */
#include "tovan/app/commands/dispatcher.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

namespace {

std::string missing_state(std::string_view command) {
  return "state not managed for field `e` on command `" + std::string(command) + "`";
}

// The body of one call, from its arguments to its answer.
asio::awaitable<void> run_async(const CommandSpec& entry, AsyncBody body, std::shared_ptr<Engine> e, AppPort& app,
                                std::string args_json, std::function<void(CommandReply)> done) {
  // The body is a by-value parameter so that its closure lives in this frame: a lambda coroutine
  // reaches its captures through the closure, which must outlast it.
  CommandReply reply;
  try {
    auto args = read_command_args(entry, args_json);
    if (!args) {
      reply = tl::unexpected(std::move(args.error()));
    } else {
      // GCC 12 mishandles non-trivial temporaries inside co_await: name them.
      auto running = body(CommandCall{std::move(e), app, *args});
      reply = co_await std::move(running);
    }
  } catch (const std::exception& ex) {
    reply = tl::unexpected(std::string(ex.what()));
  }
  // Outside the try block, so an exception thrown by the callback cannot lead to a second call of
  // it.
  done(std::move(reply));
}

}  // namespace

CommandDispatcher::CommandDispatcher(asio::any_io_executor executor, AppPort& app, CommandBodies bodies)
    : executor_(std::move(executor)), app_(app), bodies_(std::move(bodies)) {}

void CommandDispatcher::set_engine(std::shared_ptr<Engine> e) {
  std::lock_guard lock(mu_);
  engine_ = std::move(e);
}

// Returns a shared copy, so a command keeps the engine it started with even if set_engine replaces
// it meanwhile.
std::shared_ptr<Engine> CommandDispatcher::engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

// False means the name is unknown and done is still intact for the caller to use. True means done
// has been called or handed to the coroutine, and is now empty.
bool CommandDispatcher::dispatch(std::string_view command, std::string args_json,
                                 std::function<void(CommandReply)>& done) {
  const CommandSpec* entry = find_command(command);
  if (!entry) return false;
  // Empties the caller's callback before calling it, so the same callback cannot be used twice.
  auto reply_now = [&](CommandReply r) { std::exchange(done, nullptr)(std::move(r)); };
  std::shared_ptr<Engine> e;
  if (entry->engine) {
    e = engine();
    if (!e) {
      reply_now(tl::unexpected(missing_state(entry->name)));
      return true;
    }
  }
  if (entry->sync) {
    auto body = bodies_.sync.find(entry->name);
    if (body == bodies_.sync.end()) {
      reply_now(tl::unexpected("command `" + std::string(entry->name) + "` is not available"));
      return true;
    }
    auto args = read_command_args(*entry, args_json);
    if (!args) {
      reply_now(tl::unexpected(std::move(args.error())));
    } else {
      reply_now(body->second(CommandCall{std::move(e), app_, *args}));
    }
    return true;
  }
  auto body = bodies_.async.find(entry->name);
  if (body == bodies_.async.end()) {
    reply_now(tl::unexpected("command `" + std::string(entry->name) + "` is not available"));
    return true;
  }
  // A body that has the engine is one of its tasks, so the program's end
  // stops it with the others.
  auto tasks = e ? e->tasks : nullptr;
  // The task group was copied out first because e is moved away here. The coroutine is lazy: it
  // starts only once it is spawned below.
  auto running = run_async(*entry, body->second, std::move(e), app_, std::move(args_json), std::exchange(done, nullptr));
  if (tasks) {
    tasks->spawn(executor_, std::move(running), [](std::exception_ptr) {});
  } else {
    asio::co_spawn(executor_, std::move(running), asio::detached);
  }
  return true;
}

void CommandDispatcher::call(std::string command, std::string args_json, std::function<void(CommandReply)> done) {
  if (!dispatch(command, std::move(args_json), done)) {
    done(tl::unexpected("command " + command + " not found"));
  }
}

}  // namespace tovan::app
