#pragma once
// What one feature of the engine offers the others, as one small interface
// per feature. The program puts the production ones together once
// (`program.cpp`) and hands them to the engine; tests give their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/states.hpp"
#include "tovan/core/report.hpp"
#include "tovan/core/view.hpp"

namespace tovan::app {

class Engine;

// The view (`view/`): the snapshot and its push to the page.
class ViewSteps {
 public:
  virtual ~ViewSteps() = default;
  // Builds a view and sends it; takes the state lock itself.
  virtual asio::awaitable<void> emit_view(Engine& e) = 0;
  virtual asio::awaitable<View> build_view(Engine& e) = 0;
};

// The connect and stop flows (`connect/connect_flow.cpp`).
class ConnectionSteps {
 public:
  virtual ~ConnectionSteps() = default;
  // The caller holds the operation lock.
  virtual asio::awaitable<void> run_connect(Engine& e) = 0;
  // The caller holds the operation lock and sets the connection state.
  virtual asio::awaitable<void> stop_core(Engine& e) = 0;
  // The connection orb: on or off, under the operation lock.
  virtual asio::awaitable<void> switch_connection(Engine& e, bool on) = 0;
  // Restores the system proxy and stops a running core, under the operation lock.
  virtual asio::awaitable<void> stop_core_exclusive(Engine& e) = 0;
};

enum class SubscriptionOutcome : std::uint8_t { GoOn = 0, NetworkFailure = 1, Invalid = 2 };

// The active ID's node list (`connect/subscription_apply.cpp`,
// `connect/subscription_refresh.cpp`).
class SubscriptionSteps {
 public:
  virtual ~SubscriptionSteps() = default;
  // Fetches the active ID's list and applies it.
  virtual asio::awaitable<SubscriptionOutcome> check_and_apply_subscription(Engine& e) = 0;
  // The periodic refresh; false only when the service rejected the active ID.
  virtual asio::awaitable<bool> refresh_subscription(Engine& e) = 0;
};

// The finder's rounds and the line watchdog (`engine/finder.cpp`,
// `engine/line_watch.cpp`).
class LineTaskSteps {
 public:
  virtual ~LineTaskSteps() = default;
  virtual asio::awaitable<void> optimise_pass(Engine& e, std::uint64_t generation, FinderMode mode) = 0;
  virtual asio::awaitable<void> optimise_task(Engine& e, FinderMode mode) = 0;
  virtual asio::awaitable<void> line_watchdog(Engine& e, bool recheck) = 0;
  virtual asio::awaitable<void> finalist_round(Engine& e, bool wide) = 0;
};

// The supervisor pass (`engine/supervisor.cpp`).
class SupervisorSteps {
 public:
  virtual ~SupervisorSteps() = default;
  virtual asio::awaitable<void> supervise(Engine& e) = 0;
};

// Rules changed by the user (`engine/rules_live.cpp`).
class RulesSteps {
 public:
  virtual ~RulesSteps() = default;
  // Sends the saved rules to a running core, or only pushes the view.
  virtual asio::awaitable<void> apply_rules_live(Engine& e) = 0;
};

// Updates of the app and of the rule sets (`update/`).
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  // Starts an update check as a task of its own; dropped while one runs.
  virtual void start_update_check(Engine& e, bool background) = 0;
  // Starts the ticker that pushes views while an installer downloads.
  virtual void spawn_progress_ticker(Engine& e) = 0;
  virtual asio::awaitable<void> rules_update_task(Engine& e) = 0;
  // Blocking; the start-up task's clean-up of the updates folder.
  virtual void prune_update_dir(Engine& e) = 0;
};

// The line report (`report/`).
class ReportSteps {
 public:
  virtual ~ReportSteps() = default;
  // Under the state lock: adds a probe to the report's tally.
  virtual void record_probe(ReportBook& book, const std::string& server, std::uint16_t port,
                            std::optional<std::uint32_t> delay, bool scan) = 0;
  // Starts the report task (returns at once).
  virtual asio::awaitable<void> start_report(Engine& e) = 0;
};

// Announcements and contacts (`content/`). Each returns at once.
class ContentSteps {
 public:
  virtual ~ContentSteps() = default;
  virtual void refresh_contacts_if_due(Engine& e) = 0;
  virtual void nudge_announcements_fetch(Engine& e) = 0;
  virtual void request_announcements_fetch(Engine& e, std::chrono::seconds delay) = 0;
};

// The features one engine reaches. The first four and `rules` are needed by
// whatever calls them (`need`); a program without supervisor, updates,
// report or content tasks leaves those empty and their callers skip them.
struct EngineSteps {
  std::shared_ptr<ViewSteps> view;
  std::shared_ptr<ConnectionSteps> connection;
  std::shared_ptr<SubscriptionSteps> subscription;
  std::shared_ptr<LineTaskSteps> lines;
  std::shared_ptr<RulesSteps> rules;
  std::shared_ptr<SupervisorSteps> supervisor;
  std::shared_ptr<UpdateSteps> updates;
  std::shared_ptr<ReportSteps> reports;
  std::shared_ptr<ContentSteps> content;
};

// The feature `f`, or std::logic_error naming it when none was given.
template <typename T>
T& need(const std::shared_ptr<T>& f, const char* name) {
  if (!f) throw std::logic_error(std::string("engine step not wired: ") + name);
  return *f;
}

}  // namespace tovan::app
