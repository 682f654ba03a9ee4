#include "tovan/app/program.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "program_ports.hpp"
#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/connect/subscription_refresh.hpp"
#include "tovan/app/content/content_tasks.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/resume.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/engine/helper_watch.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/app/power/engine_power_port.hpp"
#include "tovan/app/power/power_events.hpp"
#include "tovan/app/report/report_task.hpp"
#include "tovan/app/lifecycle/startup_task.hpp"
#include "tovan/app/lifecycle/tray_actions.hpp"
#include "tovan/app/trial/trial_commands.hpp"
#include "tovan/app/update/install_update.hpp"
#include "tovan/app/update/update_task.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/platform/autostart.hpp"
#include "tovan/platform/elevation.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/network_identity.hpp"
#include "tovan/platform/power_events.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/system_proxy.hpp"

namespace tovan::app {

namespace {

constexpr std::size_t kRuntimeThreads = 2;
constexpr std::size_t kBlockingThreads = 4;
constexpr std::string_view kCrashNotice = "澜栈上次意外退出，已自动恢复";

// What each feature offers the others: the one place they are chosen.
// One feature per line.
EngineSteps engine_steps(const ViewFeeds& feeds, const UpdateSettingsPtr& updates) {
  EngineSteps steps;
  steps.view = std::make_shared<FeedsView>(feeds);
  steps.connection = std::make_shared<ConnectFlow>();
  steps.subscription = std::make_shared<SubscriptionSync>();
  steps.lines = std::make_shared<FinderLineTasks>();
  steps.rules = std::make_shared<LiveRules>();
  steps.supervisor = std::make_shared<SupervisorPass>();
  steps.updates = std::make_shared<UpdateTasks>(updates);
  steps.reports = std::make_shared<ReportTasks>();
  steps.content = std::make_shared<ContentTasks>();
  return steps;
}

// The trial commands' ports: the program's HTTP clients and blocking pool,
// and the device hash of the machine GUID in the registry.
std::shared_ptr<TrialPorts> trial_ports(HttpClientFactory& http, runtime::BlockingPool& pool,
                                        platform::Registry& registry) {
  return std::make_shared<TrialPorts>(TrialPorts{http, pool, platform::process_log_sink(),
                                                 std::make_shared<RegistryTrialDevice>(registry)});
}

// Every command body; they reach the other features through the engine's
// steps. One call per line.
CommandBodies command_bodies(platform::Registry& registry, platform::Elevation& elevation,
                             const UpdateSettingsPtr& updates, std::shared_ptr<TrialPorts> trial) {
  CommandBodies bodies = standard_command_bodies(platform::process_log_sink());
  add_content_commands(bodies, platform::process_log_sink(),
                       [&registry] { return platform::os_description(registry); });
  add_install_command(bodies, updates, elevation);
  add_trial_commands(bodies, std::move(trial));
  return bodies;
}

// The background tasks of the set-up hook, in their order. One call per line.
void start_background_tasks(Engine& e, const UpdateSettingsPtr& updates, bool autostart) {
  spawn_task(e, "helper watchdog", [](std::shared_ptr<Engine> en) { return helper_watchdog(*en); });
  spawn_update_scheduler(e, updates);
  start_content_tasks(e, autostart);
}

}  // namespace

Program::Program(AppPort& app, ProgramInputs inputs)
    : app_(app),
      updates_(inputs.updates ? std::move(inputs.updates) : std::make_shared<const UpdateSettings>()),
      ports_(std::make_unique<SystemPorts>(make_system_ports(std::move(inputs.http)))),
      work_(asio::make_work_guard(*io_)),
      blocking_(std::make_unique<runtime::ThreadBlockingPool>(kBlockingThreads)),
      commands_(std::make_unique<CommandDispatcher>(
          io_->get_executor(), app,
          command_bodies(ports_->registry, ports_->elevation, updates_,
                         trial_ports(ports_->http, *blocking_, ports_->registry)))) {
  for (std::size_t i = 0; i < kRuntimeThreads; ++i) {
    threads_.emplace_back([this] {
      io_->run();
      std::lock_guard lock(ended_mu_);
      ++threads_ended_;
      ended_cv_.notify_all();
    });
  }
}

Program::~Program() {
  // The power thread may be waiting on a stop that runs on the io threads.
  power_.reset();
  // Every task is cancelled and the runtime runs on until no work is left:
  // a task parked on the engine's locks or wake signal would otherwise keep
  // the engine, and the work it counts, alive for good, and a blocking job
  // posts its end back here.
  if (engine_) engine_->tasks->stop();
  work_.reset();
  const bool ended = runtime_ended_within(kStopLimit);
  if (!ended) {
    platform::log_line(platform::kLevelError,
                       fmt::format("quit: {} tasks still running after {} s; the runtime stops without them",
                                   engine_ ? engine_->tasks->running() : 0, kStopLimit.count()));
    io_->stop();
  }
  for (auto& t : threads_) t.join();
  // The blocking jobs finish while the ports and the engine they use are there.
  blocking_.reset();
  if (!ended) static_cast<void>(io_.release());
  // Then the members go in reverse, the ports last.
}

bool Program::runtime_ended_within(std::chrono::seconds limit) {
  std::unique_lock lock(ended_mu_);
  return ended_cv_.wait_for(lock, limit, [this] { return threads_ended_ == threads_.size(); });
}

CommandHandler& Program::commands() { return *commands_; }

std::shared_ptr<Engine> Program::engine() const { return engine_; }

void Program::start(const ProgramStart& start) {
  const EnginePorts ports{platform::system_clock(),
                          platform::system_sleeper(),
                          platform::system_random(),
                          platform::process_log_sink(),
                          *blocking_,
                          app_,
                          ports_->helper,
                          [](std::string address, std::string secret) {
                            return new_controller_client(std::move(address), std::move(secret));
                          },
                          ports_->http,
                          system_local_ports(),
                          ports_->system_proxy,
                          ports_->autostart,
                          ports_->network,
                          ports_->credentials,
                          ports_->data_protection};
  ports_->system_proxy.keep_saved_in(start.data_folder / "system_proxy.json", platform::process_log_sink());
  auto e = build_engine(ports, io_->get_executor(), start.data_folder, start.resource_folder,
                        engine_steps(feeds_, updates_));
  if (start.crashed) set_pending_notice(*e, std::string(kCrashNotice));
  engine_ = e;
  commands_->set_engine(e);
  // Session end and resume; without its source (no logind, no window) the
  // program goes on without them.
  power_ = std::make_unique<PowerEvents>(ports_->system_proxy, io_->get_executor(), platform::system_sleeper(),
                                         platform::process_log_sink());
  power_->spawn_power_event_thread(std::make_shared<EnginePowerPort>(e, on_resume_task),
                                   platform::make_system_power_source());
  start_background_tasks(*e, updates_, start.autostart);
}

bool Program::needs_consent() {
  if (!engine_) return true;
  return asio::co_spawn(*io_, app::needs_consent(*engine_), asio::use_future).get();
}

void Program::start_startup_task() {
  if (engine_) spawn_startup_task(*engine_);
}

namespace {

asio::awaitable<void> reread_autostart(std::shared_ptr<Engine> e, platform::RememberedAutostart* autostart) {
  co_await runtime::run_blocking(e->ports.blocking, [autostart] {
    autostart->reread();
    return true;
  });
}

}  // namespace

void Program::on_focus() {
  if (!engine_) return;
  spawn_task(*engine_, "autostart", [autostart = &ports_->autostart](std::shared_ptr<Engine> e) {
    return reread_autostart(std::move(e), autostart);
  });
  if (engine_->steps.content) engine_->steps.content->nudge_announcements_fetch(*engine_);
  spawn_task(*engine_, "ensure connected", ensure_connected_task);
}

void Program::push_view() {
  if (!engine_) return;
  spawn_task(*engine_, "view", [](std::shared_ptr<Engine> e) { return emit_view(*e); });
}

void Program::tray_toggle() {
  if (!engine_) return;
  spawn_task(*engine_, "tray toggle", [feeds = &feeds_](std::shared_ptr<Engine> e) {
    return tray_toggle_action(std::move(e), *feeds);
  });
}

void Program::tray_quit() {
  if (!engine_) {
    app_.exit(0);
    return;
  }
  spawn_task(*engine_, "tray quit", tray_quit_action);
}

}  // namespace tovan::app
