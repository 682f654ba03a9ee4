/*
 * Fills in the engine's step interfaces so that a test has to write only the functions it cares
 * about. The overrides come in two kinds: those that must not be reached unnoticed go through one
 * throwing helper, and those a test can ignore return at once. The throwing ones are plain
 * functions although they return awaitables, so they throw at the call itself, before anything is
 * awaited.
 */
#pragma once
// Bases for the engine steps a test gives: derive from the feature's one
// and override the function the test watches. The rest behave as a program
// without that feature: the view, connection, subscription, line tasks and
// rules throw std::logic_error naming the call; the supervisor, updates,
// report and content do nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/steps.hpp"

namespace tovan::testing {

// The noreturn mark lets the overrides below, which promise an awaitable, end in this call without
// a return statement.
[[noreturn]] inline void step_not_given(const char* name) {
  throw std::logic_error(std::string("engine step not given in this test: ") + name);
}

struct TestViewSteps : app::ViewSteps {
  asio::awaitable<void> emit_view(app::Engine&) override { step_not_given("emit_view"); }
  asio::awaitable<View> build_view(app::Engine&) override { step_not_given("build_view"); }
};

// Pushes nothing.
struct SilentView : TestViewSteps {
  // The co_return makes this a coroutine, so the caller gets an awaitable it can await and that
  // finishes without work. build_view still throws.
  asio::awaitable<void> emit_view(app::Engine&) override { co_return; }
};

struct TestConnectionSteps : app::ConnectionSteps {
  asio::awaitable<void> run_connect(app::Engine&) override { step_not_given("run_connect"); }
  asio::awaitable<void> stop_core(app::Engine&) override { step_not_given("stop_core"); }
  asio::awaitable<void> switch_connection(app::Engine&, bool) override { step_not_given("switch_connection"); }
  asio::awaitable<void> stop_core_exclusive(app::Engine&) override { step_not_given("stop_core_exclusive"); }
};

struct TestSubscriptionSteps : app::SubscriptionSteps {
  asio::awaitable<app::SubscriptionOutcome> check_and_apply_subscription(app::Engine&) override {
    step_not_given("check_and_apply_subscription");
  }
  asio::awaitable<bool> refresh_subscription(app::Engine&) override { step_not_given("refresh_subscription"); }
};

// A test that runs one of these for real and lets it call another has to override both, or the
// inner call throws.
struct TestLineTaskSteps : app::LineTaskSteps {
  asio::awaitable<void> optimise_pass(app::Engine&, std::uint64_t, app::FinderMode) override { step_not_given("optimise_pass"); }
  asio::awaitable<void> optimise_task(app::Engine&, app::FinderMode) override { step_not_given("optimise_task"); }
  asio::awaitable<void> line_watchdog(app::Engine&, bool) override { step_not_given("line_watchdog"); }
  asio::awaitable<void> finalist_round(app::Engine&, bool) override { step_not_given("finalist_round"); }
};

struct TestRulesSteps : app::RulesSteps {
  asio::awaitable<void> apply_rules_live(app::Engine&) override { step_not_given("apply_rules_live"); }
};

// Supervision ends as soon as it is awaited, so a caller must not count on it staying alive.
struct TestSupervisorSteps : app::SupervisorSteps {
  asio::awaitable<void> supervise(app::Engine&) override { co_return; }
};

// The awaitable step needs its co_return; the others are ordinary calls, for which an empty body
// is enough.
struct TestUpdateSteps : app::UpdateSteps {
  void start_update_check(app::Engine&, bool) override {}
  void spawn_progress_ticker(app::Engine&) override {}
  asio::awaitable<void> rules_update_task(app::Engine&) override { co_return; }
  void prune_update_dir(app::Engine&) override {}
};

// Probes are dropped and the report book is left untouched, so a test that reads the book must
// override record_probe.
struct TestReportSteps : app::ReportSteps {
  void record_probe(ReportBook&, const std::string&, std::uint16_t, std::optional<std::uint32_t>, bool) override {}
  asio::awaitable<void> start_report(app::Engine&) override { co_return; }
};

struct TestContentSteps : app::ContentSteps {
  void refresh_contacts_if_due(app::Engine&) override {}
  void nudge_announcements_fetch(app::Engine&) override {}
  void request_announcements_fetch(app::Engine&, std::chrono::seconds) override {}
};

}  // namespace tovan::testing
