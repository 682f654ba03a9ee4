// The connection as a whole: the helper's installation, lifting the retry
// stop and taking the system proxy back.

#include <fmt/format.h>

#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/core/messages.hpp"

namespace tovan::app {

namespace {

const std::string kNull = "null";

// A declined prompt gets its own text, and an installer that ran but failed shows its exit code,
// so code 5 reads 代码 5. Other outcomes share the general failure text.
std::string install_failure_answer(const HelperLaunchOutcome& outcome) {
  if (std::holds_alternative<helper_launch::Declined>(outcome)) return message_text(MessageCode::HelperDeclined);
  if (const auto* exit = std::get_if<helper_launch::Exit>(&outcome))
    return fmt::format("后台服务安装失败（代码 {}）。重启电脑后再试", exit->code);
  return message_text(MessageCode::HelperInstallFailed);
}

// No lock is held while the user answers the elevation prompt or while the
// new service comes up; only the connect flow runs under the operation lock.
asio::awaitable<CommandReply> setup_helper(CommandCall c) {
  Engine& e = *c.e;
  // Asked before the installation starts, so no elevation prompt appears while consent is
  // outstanding.
  const bool consent_missing = co_await needs_consent(e);
  if (consent_missing) co_return tl::unexpected(message_text(MessageCode::OperationFailed));

  // Held in this frame, so the path outlives the awaited installation.
  const std::string program = (e.resource_dir / kHelperFileName).string();
  auto installing = install_helper_task(e.helper_link(), program);
  const auto installed = co_await std::move(installing);
  if (!installed) {
    log_error(e, "helper install", text_of(installed.error()));
    co_return tl::unexpected(install_failure_answer(installed.error()));
  }

  // The stage is set and the view sent before the wait, so the user sees the progress while the
  // helper comes up.
  co_await e.state.with([](EngineState& s) { s.connection.enter_stage(ConnectStage::Helper); });
  co_await emit_view(e);
  const HelperState reached = co_await wait_helper_ready(e, kHelperWaitConnect);
  // Runs whatever state was reached, ahead of the check below, so the helper stage does not linger
  // when the wait ends without a ready service.
  co_await e.state.with([](EngineState& s) { s.connection.leave_stage(); });
  // A helper that is installed but not ready yet is logged and still answered with null, because
  // the installation itself succeeded.
  if (reached != HelperState::Ready) {
    // The helper watchdog connects once the service is ready.
    log_error(e, "helper install",
              fmt::format("state {} after approval; still waiting", helper_state_name(reached)));
    co_await emit_view(e);
    co_return kNull;
  }
  // Held until the coroutine returns, so it covers the whole connect flow.
  auto op = co_await e.op_lock.lock();
  co_await need(e.steps.connection, "connection").run_connect(e);
  co_return kNull;
}

}  // namespace

void add_connection_commands(CommandBodies& b) {
  b.async["setup_helper"] = setup_helper;
  b.async["set_on"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    co_await need(c.e->steps.connection, "connection").switch_connection(*c.e, c.args.flag(0));
    co_return std::string("null");
  };
  b.async["quit_app"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    // The core's stop is awaited before the exit is requested; the other order could end the
    // program with the stop unfinished.
    co_await need(c.e->steps.connection, "connection").stop_core_exclusive(*c.e);
    c.app.exit(0);
    co_return std::string("null");
  };
  b.async["retry_core"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    // Taken before the state lock and kept through run_connect, so no other holder of the
    // operation lock can get between lifting the retry stop and the connect attempt.
    auto op = co_await e.op_lock.lock();
    co_await e.state.with([](EngineState& s) {
      s.connection.retry_by_user();
    });
    co_await need(e.steps.connection, "connection").run_connect(e);
    co_return std::string("null");
  };
  b.async["restore_proxy"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    platform::SystemProxy& proxy = e.ports.system_proxy;
    // Setting the proxy can block, so it runs on the blocking executor. The closure refers to the
    // engine's own proxy port, and the call's shared pointer keeps that engine alive meanwhile.
    auto point = [&proxy] { return proxy.set_system_proxy(kMixedPort); };
    auto pointing = runtime::run_blocking(e.ports.blocking, std::move(point));
    auto done = co_await std::move(pointing);
    if (!done) {
      log_error(e, "system proxy", done.error());
      co_return tl::unexpected(message_text(MessageCode::ProxyRestoreFailed));
    }
    // The time is read after the proxy has been set, and the guard hears of it only on success; a
    // failure returns above with the state untouched.
    const Instant now = e.ports.clock.monotonic();
    co_await e.state.with([&](EngineState& s) {
      s.proxy_guard.restored(now);
    });
    log_info(e, "proxy_restored");
    co_await emit_view(e);
    co_return std::string("null");
  };
}

void add_update_check_command(CommandBodies& b) {
  // A manual check answers at once; its progress shows in the view.
  b.async["check_update"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    // Neither request is awaited, so the null answer says only that both were asked for, not that
    // either succeeded.
    need(c.e->steps.content, "content").request_announcements_fetch(*c.e, std::chrono::seconds(0));
    need(c.e->steps.updates, "updates").start_update_check(*c.e, false);
    co_return std::string("null");
  };
}

}  // namespace tovan::app
