#pragma once
// An engine on fakes with the program's command bodies in a dispatcher; every
// step the bodies call of other parts is a recording fake.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/engine_world.hpp"
#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/store/state_store.hpp"

namespace tovan::app {

struct CommandFixture {
  testing::EngineWorld w;
  std::shared_ptr<Engine> e = w.build();
  std::shared_ptr<CommandHooks> hooks = std::make_shared<CommandHooks>();
  CommandDispatcher d{w.rt.io.get_executor(), w.app, standard_command_bodies(hooks, w.log)};
  int connects = 0;
  int applies = 0;
  std::vector<std::string> steps;  // hook calls, in order

  CommandFixture() {
    d.set_engine(e);
    hooks->switch_connection = [this](Engine&, bool on) -> asio::awaitable<void> {
      steps.push_back(on ? "switch on" : "switch off");
      co_return;
    };
    hooks->stop_core_exclusive = [this](Engine&) -> asio::awaitable<void> {
      steps.push_back("stop");
      co_return;
    };
    e->steps.request_announcements_fetch = [this](Engine&, std::chrono::seconds delay) {
      steps.push_back("announcements " + std::to_string(delay.count()));
    };
    hooks->start_update_check = [this](Engine&, bool background) {
      steps.push_back(background ? "check background" : "check manual");
    };
    hooks->apply_rules_live = [this](Engine&) -> asio::awaitable<void> {
      ++applies;
      co_return;
    };
    e->steps.run_connect = [this](Engine&) -> asio::awaitable<void> {
      ++connects;
      co_return;
    };
  }

  CommandReply call(std::string_view name, std::string args = "{}") {
    std::optional<CommandReply> got;
    d.call(std::string(name), std::move(args), [&](CommandReply r) { got = std::move(r); });
    w.rt.run_until_idle();
    if (!got) throw std::runtime_error("no answer");
    return *got;
  }
  Persist saved() { return load_state(*e->store); }
  std::uint64_t saves() { return last_written(*e->store); }
  Onboarding onboarding() { return w.state(*e).settings.onboarding; }
};

}  // namespace tovan::app
