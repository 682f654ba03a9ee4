/*
 * Runs a command through the real bodies and lets a test see what they asked of the engine's other
 * parts. call() sends the command and runs the loop until it is idle; meanwhile the fakes note
 * each request in shared counters and one ordered list instead of doing the work. The fakes hold
 * references into the fixture, so it must outlive the engine's use of them.
 */
#pragma once
// An engine on fakes with the program's command bodies in a dispatcher; every
// step the bodies call of other features is a recording fake.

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
  CommandDispatcher d{w.rt.io.get_executor(), w.app, standard_command_bodies(w.log)};
  // Counted apart from steps, so a connect leaves no entry in that list.
  int connects = 0;
  int applies = 0;
  std::vector<std::string> steps;  // step calls, in order

  // Counts connects and records the orb and the quit; a test derives from it
  // to watch stop_core too.
  struct Connection : testing::TestConnectionSteps {
    explicit Connection(CommandFixture& f) : f(f) {}
    asio::awaitable<void> run_connect(Engine&) override {
      ++f.connects;
      co_return;
    }
    asio::awaitable<void> switch_connection(Engine&, bool on) override {
      f.steps.push_back(on ? "switch on" : "switch off");
      co_return;
    }
    asio::awaitable<void> stop_core_exclusive(Engine&) override {
      f.steps.push_back("stop");
      co_return;
    }
    CommandFixture& f;
  };

  struct Rules : testing::TestRulesSteps {
    explicit Rules(int& applies) : applies(applies) {}
    asio::awaitable<void> apply_rules_live(Engine&) override {
      ++applies;
      co_return;
    }
    int& applies;
  };

  struct Content : testing::TestContentSteps {
    explicit Content(std::vector<std::string>& steps) : steps(steps) {}
    // Records the delay instead of waiting for it: a request for 5 seconds becomes "announcements
    // 5".
    void request_announcements_fetch(Engine&, std::chrono::seconds delay) override {
      steps.push_back("announcements " + std::to_string(delay.count()));
    }
    std::vector<std::string>& steps;
  };

  struct Updates : testing::TestUpdateSteps {
    explicit Updates(std::vector<std::string>& steps) : steps(steps) {}
    void start_update_check(Engine&, bool background) override {
      steps.push_back(background ? "check background" : "check manual");
    }
    std::vector<std::string>& steps;
  };

  // Replaces the steps before any command can run, so no call reaches the ones the world built.
  CommandFixture() {
    d.set_engine(e);
    e->steps.connection = std::make_shared<Connection>(*this);
    e->steps.rules = std::make_shared<Rules>(applies);
    e->steps.content = std::make_shared<Content>(steps);
    e->steps.updates = std::make_shared<Updates>(steps);
  }

  CommandReply call(std::string_view name, std::string args = "{}") {
    std::optional<CommandReply> got;
    d.call(std::string(name), std::move(args), [&](CommandReply r) { got = std::move(r); });
    w.rt.run_until_idle();
    // A body still suspended when the loop goes idle has not answered; throwing fails the test
    // here instead of reading an empty optional.
    if (!got) throw std::runtime_error("no answer");
    return *got;
  }
  // Reads back from the store, so it shows what was persisted, whereas onboarding() shows the
  // engine's live state.
  Persist saved() { return load_state(*e->store); }
  std::uint64_t saves() { return last_written(*e->store); }
  Onboarding onboarding() { return w.state(*e).settings.onboarding; }
};

}  // namespace tovan::app
