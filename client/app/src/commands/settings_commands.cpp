// Onboarding progress, the usage-rules consent, the notice and autostart.

#include <algorithm>

#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/core/messages.hpp"

namespace tovan::app {

namespace {

// Returns whether the tip was added; a known one keeps its place. Beyond the limit the oldest go
// from the front, so a dropped tip counts as unseen again.
bool add_tip(std::vector<std::string>& tips, const std::string& id) {
  if (std::find(tips.begin(), tips.end(), id) != tips.end()) return false;
  tips.push_back(id);
  if (tips.size() > max_tips_seen) tips.erase(tips.begin(), tips.end() - max_tips_seen);
  return true;
}

// A body that changes the onboarding record and answers null.
AsyncBody onboarding(std::function<bool(Onboarding&, const CommandArgs&)> change) {
  return [change](CommandCall c) -> asio::awaitable<CommandReply> {
    const CommandArgs& args = c.args;
    // Captures by reference, which works because change_settings is awaited before this frame
    // ends.
    std::function<bool(Persist&)> apply = [&](Persist& p) { return change(p.onboarding, args); };
    auto changing = change_settings(*c.e, std::move(apply));
    co_await std::move(changing);
    co_return kNullReply;
  };
}

// The active index can be set and yet lie past the end of the saved ids, so both are checked.
bool active_saved_id(const EngineState& s) { return s.saved.active && *s.saved.active < s.saved.ids.size(); }

}  // namespace

// Not a coroutine itself: it moves the record into shared ownership and returns the task that
// writes it, so the record lives as long as the closure. The store is only referred to, so the
// engine must outlive the write.
asio::awaitable<void> save_settings(Engine& e, std::uint64_t seq, Persist record) {
  StateStore& store = *e.store;
  auto copy = std::make_shared<Persist>(std::move(record));
  return runtime::run_blocking(e.ports.blocking, [&store, seq, copy] { save_state(store, seq, *copy); });
}

// Runs the change under the state lock and writes a copy after releasing it. The change must
// return true for its edit to be saved; on false there is no write and no view update, and the
// result is false. It must not wait for the state lock itself.
asio::awaitable<bool> change_settings(Engine& e, std::function<bool(Persist&)> change) {
  std::optional<std::pair<std::uint64_t, Persist>> copy;
  co_await e.state.with([&](EngineState& s) {
    if (!change(s.settings)) return;
    copy.emplace(e.store->take_seq(), Persist(s.settings));
  });
  if (!copy) co_return false;
  auto saving = save_settings(e, copy->first, std::move(copy->second));
  co_await std::move(saving);
  // Sent after the write has been awaited, so the view does not run ahead of the saving.
  co_await emit_view(e);
  co_return true;
}

void add_onboarding_commands(CommandBodies& b) {
  b.async["welcome_done"] = onboarding([](Onboarding& o, const CommandArgs&) {
    // The exchange returns the old value, so only the first call reports a change and causes a
    // write.
    return !std::exchange(o.welcome_done, true);
  });
  b.async["guide_done"] = onboarding([](Onboarding& o, const CommandArgs&) {
    // Worked out before the assignments below, which would hide the difference. The version only
    // goes up: 1 becomes 2, while a 3 left by coach_done stays 3.
    const bool changed = o.guide_version < 2 || !o.welcome_done;
    if (o.guide_version < 2) o.guide_version = 2;
    o.welcome_done = true;
    return changed;
  });
  b.async["coach_done"] = onboarding([](Onboarding& o, const CommandArgs&) {
    if (o.guide_version >= 3) return false;
    o.guide_version = 3;
    o.welcome_done = true;
    // The results are ignored because the new version alone already requires a save.
    add_tip(o.tips_seen, "qr");
    add_tip(o.tips_seen, "smart");
    return true;
  });
  b.async["tip_seen"] = onboarding([](Onboarding& o, const CommandArgs& a) {
    const std::string& id = a.text(0);
    // The length is tested first, so an overlong id is never stored; the command still answers
    // null.
    return id.size() <= 32 && add_tip(o.tips_seen, id);
  });
  b.async["reset_onboarding"] = onboarding([](Onboarding& o, const CommandArgs&) {
    // Reports a change even if the record was already at its defaults, so it is always written.
    o = Onboarding{};
    return true;
  });
}

void add_consent_commands(CommandBodies& b) {
  b.async["accept_rules"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    {
      // Held through the write and released at the end of this block, before the view is sent. The
      // connect step below takes it afresh.
      auto op = co_await e.op_lock.lock();
      std::optional<std::pair<std::uint64_t, Persist>> copy;
      co_await e.state.with([&](EngineState& s) {
        // Any version but zero means the rules were accepted before; the command then ends without
        // a write or a connect attempt.
        if (s.settings.accepted_rules_version != 0) return;
        s.settings.accepted_rules_version = 1;
        copy.emplace(e.store->take_seq(), Persist(s.settings));
      });
      if (!copy) co_return kNullReply;
      auto saving = save_settings(e, copy->first, std::move(copy->second));
      co_await std::move(saving);
      log_info(e, "usage rules accepted");
    }
    co_await emit_view(e);
    auto op = co_await e.op_lock.lock();
    bool active = false;
    // Read after the lock is taken again, since the saved list may have changed in between.
    // Without a valid active entry there is nothing to connect to.
    co_await e.state.with([&](EngineState& s) { active = active_saved_id(s); });
    if (active) co_await need(e.steps.connection, "connection").run_connect(e);
    co_return kNullReply;
  };
  b.async["clear_notice"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    // The notice is cleared in the running state only; no settings are written.
    co_await c.e->state.with([](EngineState& s) { s.connection.clear_notice(); });
    co_return kNullReply;
  };
  b.async["set_autostart"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    Engine& e = *c.e;
    const bool on = c.args.flag(0);
    platform::Autostart& autostart = e.ports.autostart;
    // The system's setting is changed first and the wish recorded only if that worked, so a
    // failure leaves the saved settings as they were.
    auto write = [&autostart, on] { return autostart.enable_autostart(on); };
    auto writing = runtime::run_blocking(e.ports.blocking, std::move(write));
    auto done = co_await std::move(writing);
    if (!done) {
      log_error(e, "autostart", done.error());
      co_return tl::unexpected(message_text(MessageCode::AutostartFailed));
    }
    std::function<bool(Persist&)> apply = [on](Persist& p) {
      p.autostart_init = true;
      p.autostart_wanted = on;
      return true;
    };
    auto changing = change_settings(e, std::move(apply));
    co_await std::move(changing);
    co_return kNullReply;
  };
}

// Each function fills the same object under command names that must match the table; the
// dispatcher answers a table entry without a body as not available.
CommandBodies standard_command_bodies(platform::LogSink& log) {
  CommandBodies b;
  add_site_commands(b, log);
  add_onboarding_commands(b);
  add_consent_commands(b);
  add_rule_commands(b);
  add_connection_commands(b);
  add_update_check_command(b);
  add_subscription_commands(b);
  return b;
}

}  // namespace tovan::app
