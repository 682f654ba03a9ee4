/*
 * Ties the start-up sequence to the engine: each step the sequence asks for is carried out on the
 * engine's ports, state or step objects. The sequence itself runs in startup_task, which sees only
 * the StartupSteps interface. Blocking work goes to the pool, and the state lock is not held
 * during it. Update, content and supervisor steps are skipped if they are not set, while
 * connecting asks for its step through need.
 */
#include <memory>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/lifecycle/startup_task.hpp"

namespace tovan::app {

namespace {

class EngineStartupSteps final : public StartupSteps {
 public:
  explicit EngineStartupSteps(Engine& e) : e_(e) {}

  // The guard goes to the caller, who decides how long the operation lock is held.
  asio::awaitable<runtime::AsyncMutex::Guard> lock_operation() override { co_return co_await e_.op_lock.lock(); }
  asio::awaitable<void> refresh_tray() override { co_await app::refresh_tray(e_); }
  asio::awaitable<void> restore_system_proxy() override {
    auto& proxy = e_.ports.system_proxy;
    co_await runtime::run_blocking(e_.ports.blocking, [&proxy] { proxy.restore_system_proxy(); });
  }
  void prune_update_dir() override {
    if (e_.steps.updates) e_.steps.updates->prune_update_dir(e_);
  }
  asio::awaitable<void> with_persist(std::function<bool(Persist&)> settle) override {
    // The registry calls and the state-file write run on the blocking pool,
    // on a copy; only the autostart fields that `settle` owns go back.
    Engine& e = e_;
    Persist copy = co_await e.state.with([](EngineState& s) { return s.settings; });
    auto settling = [settle = std::move(settle), copy = std::move(copy)]() mutable {
      const bool changed = settle(copy);
      return std::pair{changed, std::move(copy)};
    };
    auto [changed, settled] = co_await runtime::run_blocking(e.ports.blocking, std::move(settling));
    // Without a change neither the state nor the file is touched.
    if (!changed) co_return;
    // Other settings may have changed while the pool worked on the copy, so only the two autostart
    // fields are put back and the file gets the current settings. The sequence number is taken in
    // the same hold as that snapshot, so no other change can come between them.
    std::pair<std::uint64_t, Persist> saving = co_await e.state.with([&](EngineState& s) {
      s.settings.autostart_init = settled.autostart_init;
      s.settings.autostart_wanted = settled.autostart_wanted;
      return std::pair{e.store->take_seq(), s.settings};
    });
    auto write = [store = e.store.get(), saving = std::move(saving)] { save_state(*store, saving.first, saving.second); };
    co_await runtime::run_blocking(e.ports.blocking, std::move(write));
  }
  void refresh_contacts_if_due() override {
    if (e_.steps.content) e_.steps.content->refresh_contacts_if_due(e_);
  }
  asio::awaitable<void> refresh_helper_state() override {
    // The state is looked up first and stored afterwards, as the service query and the ping can
    // take a while.
    const HelperState found = co_await helper_status(e_.helper_link());
    co_await set_helper_state(e_, found);
  }
  asio::awaitable<bool> has_active_service_id() override {
    // The active index may point past the end of the list, so its range is checked along with its
    // presence, both in one hold.
    co_return co_await e_.state.with([](EngineState& s) { return s.saved.active && *s.saved.active < s.saved.ids.size(); });
  }
  asio::awaitable<void> run_connect() override {
    co_await need(e_.steps.connection, "connection").run_connect(e_);
  }
  asio::awaitable<void> emit_view() override { co_await app::emit_view(e_); }
  asio::awaitable<void> supervise() override {
    if (e_.steps.supervisor) co_await e_.steps.supervisor->supervise(e_);
  }

 private:
  // Not owned: the engine has to outlive this object, which run_startup ensures by holding the
  // shared pointer in its frame.
  Engine& e_;
};

// The steps object lives in this frame, the engine in the handle.
asio::awaitable<void> run_startup(std::shared_ptr<Engine> e) {
  auto steps = engine_startup_steps(*e);
  co_await startup_task(*steps, e->ports.autostart, e->ports.sleeper);
}

}  // namespace

std::unique_ptr<StartupSteps> engine_startup_steps(Engine& e) { return std::make_unique<EngineStartupSteps>(e); }

// The engine is not used directly here: run_startup receives it as a shared pointer and keeps it
// alive until the sequence ends.
void spawn_startup_task(Engine& e) { spawn_task(e, "start-up", run_startup); }

}  // namespace tovan::app
