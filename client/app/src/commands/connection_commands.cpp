// The connection as a whole: lifting the retry stop and taking the system
// proxy back.

#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/core/messages.hpp"

namespace tovan::app {

namespace {
constexpr std::uint16_t kMixedPort = 17890;
}

void add_connection_commands(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks) {
  b.async["set_on"] = [hooks](CommandCall c) -> asio::awaitable<CommandReply> {
    co_await step(hooks->switch_connection, "switch_connection")(*c.e, c.args.flag(0));
    co_return std::string("null");
  };
  b.async["quit_app"] = [hooks](CommandCall c) -> asio::awaitable<CommandReply> {
    co_await step(hooks->stop_core_exclusive, "stop_core_exclusive")(*c.e);
    c.app.exit(0);
    co_return std::string("null");
  };
  b.async["retry_core"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    auto op = co_await e.op_lock.lock();
    co_await e.state.with([](EngineState& s) {
      s.retries_halted = false;
      s.wanted_on = true;
      s.core_deaths.clear();
      s.retry_backoff = std::chrono::milliseconds(2000);
    });
    co_await step(e.steps.run_connect, "run_connect")(e);
    co_return std::string("null");
  };
  b.async["restore_proxy"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    platform::SystemProxy& proxy = e.ports.system_proxy;
    auto point = [&proxy] { return proxy.set_system_proxy(kMixedPort); };
    auto pointing = runtime::run_blocking(e.ports.blocking, std::move(point));
    auto done = co_await std::move(pointing);
    if (!done) {
      log_error(e, "system proxy", done.error());
      co_return tl::unexpected(message_text(MessageCode::ProxyRestoreFailed));
    }
    const Instant now = e.ports.clock.monotonic();
    co_await e.state.with([&](EngineState& s) {
      s.proxy_taken = false;
      s.proxy_reapplied_ms.reset();
      s.proxy_checked_at = now;
    });
    log_info(e, "proxy_restored");
    co_await emit_view(e);
    co_return std::string("null");
  };
}

void add_update_check_command(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks) {
  // A manual check answers at once; its progress shows in the view.
  b.async["check_update"] = [hooks](CommandCall c) -> asio::awaitable<CommandReply> {
    step(hooks->request_announcements_fetch, "request_announcements_fetch")(*c.e, std::chrono::seconds(0));
    step(hooks->start_update_check, "start_update_check")(*c.e, false);
    co_return std::string("null");
  };
}

}  // namespace tovan::app
