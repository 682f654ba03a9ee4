/*
 * Brings up an installed helper service on a temporary root, builds engines against it and tears
 * it all down again. The constructor starts a thread for the io context, then installs the helper
 * by running a coroutine there while the test's thread waits. Engines from build() run on that
 * same context and report view pushes and step calls back into the world, where one mutex guards
 * the records. Other methods prepare what the engine meets (subscription, proxy values, core
 * script) or read back what it left behind.
 */
#include "live_world.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "machine.hpp"
#include "step_doubles.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/connect/subscription_refresh.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/supervisor.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/core/helper_pipe.hpp"
#include "tovan/platform/registry_values.hpp"
#include "tovan/platform/sid.hpp"
#include "under_wine.hpp"

namespace tovan::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

asio::awaitable<void> TimedSleeper::sleep(std::chrono::milliseconds d) {
  {
    // The lock ends with this block, before the co_await: held across the suspension it would
    // block slept() for the whole wait. The time is added up front, so a sleep that is cut short
    // still counts in full.
    std::lock_guard lock(mu_);
    slept_ += d;
  }
  co_await platform::system_sleeper().sleep(d);
}

std::chrono::milliseconds TimedSleeper::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

void TimedSleeper::reset() {
  std::lock_guard lock(mu_);
  slept_ = 0ms;
}

#ifdef _WIN32
bool LiveWorld::can_run() {
  platform::WindowsServiceManager scm;
  // Asks for the very rights an install needs, to connect and to create a service, so the answer
  // comes from the service manager itself.
  return scm.connect(platform::kScManagerConnect | platform::kScManagerCreateService).has_value();
}
#else
bool LiveWorld::can_run() { return ::geteuid() == 0; }
#endif

std::string LiveWorld::helper_file_name() { return fs::path(TOVAN_HELPER_EXE).filename().string(); }

namespace {

// Returns the path it created, so a directory can be made inside an initialiser or an argument
// list. One that already exists is fine.
fs::path made(fs::path dir) {
  fs::create_directories(dir);
  return dir;
}

const std::string kProxyKey(platform::kInternetSettingsKey);

}  // namespace

// Members are initialised in the order of their declaration, not of this list: the root comes
// before all that is laid out in it, and the registry and notifier before the system proxy that is
// given both.
LiveWorld::LiveWorld()
    : service(made(root_ / "service")),
      http(service.client_factory()),
#ifdef _WIN32
      proxy_notifier(log),
#else
      registry(root_),
#endif
      system_proxy(registry, proxy_notifier),
#ifndef _WIN32
      services(root_),
#endif
      helper(root_, services, elevation, log, testing::service_account()),
      work_(asio::make_work_guard(io_)) {
  lay_out_helper(root_, opt_);
#ifdef _WIN32
  // The machine's own proxy values: each world starts without any, and they
  // are put back at its end.
  users_proxy_ = user_proxy();
  set_user_proxy({});
#else
  // The elevated helper finds this machine's root as the service manager's
  // children do.
  ::setenv("TOVAN_SYSTEM_ROOT", root_.c_str(), 1);
#endif
  // The work guard keeps run() from returning while nothing is queued. The thread has to be up
  // before the first run(task) below, which blocks on a future that only this thread can fulfil.
  io_thread_ = std::thread([this] { io_.run(); });
  try {
    auto installed = run(app::install_helper_task(helper_link(), helper_exe_.string()));
    if (!installed) throw std::runtime_error("live world: helper install failed: " + text_of(installed.error()));
    // A loaded machine's first service start under Wine takes seconds.
    if (helper_command({"wait-ready", "--timeout", "30"}) != 0)
      throw std::runtime_error("live world: the helper service did not become ready");
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying the thread while it is
    // still joinable would end the process. So the clean-up is done here before the error goes on.
    shut_down();
    throw;
  }
}

LiveWorld::~LiveWorld() { shut_down(); }

// The io thread is stopped and joined first, so no engine coroutine runs while the helper is
// removed and the surroundings are put back. Tasks still pending are dropped, not finished. The
// uninstall runs on the calling thread and does not need the io context.
void LiveWorld::shut_down() {
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  (void)helper_command({"uninstall"});
#ifdef _WIN32
  (void)write_user_proxy(users_proxy_);
#else
  ::unsetenv("TOVAN_SYSTEM_ROOT");
#endif
}

int LiveWorld::helper_command(const std::vector<std::string>& args) {
  auto child = elevation.launch(helper_exe_.string(), args);
  // Gives -1 both when the process does not start and when waiting yields no exit code, so callers
  // need only compare with 0.
  return child ? child->wait().value_or(-1) : -1;
}

void LiveWorld::record(std::string what) {
  std::lock_guard lock(mu_);
  pushes_.push_back(Push{std::move(what), std::chrono::steady_clock::now()});
}

// The recording steps keep a reference to this world, so an engine must not run them after the
// world is gone. Engines built from one world share its user directory and its lists of pushes and
// step calls.
std::shared_ptr<app::Engine> LiveWorld::build(app::HelperClient* helper_client) {
  app::EnginePorts ports{platform::system_clock(),
                         sleeper,
                         platform::system_random(),
                         log,
                         pool,
                         app,
                         helper_client ? *helper_client : helper,
                         [](std::string address, std::string secret) {
                           return app::new_controller_client(std::move(address), std::move(secret));
                         },
                         *http,
                         app::system_local_ports(),
                         system_proxy,
                         autostart,
                         network,
                         credentials,
                         data_protection};
  auto e = app::build_engine(ports, io_.get_executor(), made(root_ / "user" / "Tovan"), opt_);
  // The view as the program pushes it, each push recorded.
  struct RecordingView : app::FeedsView {
    explicit RecordingView(LiveWorld& w) : FeedsView(w.feeds), w(w) {}
    asio::awaitable<void> emit_view(app::Engine& en) override {
      // The real push goes first. The state is read afterwards through the engine's own guard, so
      // the record shows the state just after the push; with no stage set, the text ends in "|".
      co_await FeedsView::emit_view(en);
      auto seen = co_await en.state.with([](app::EngineState& s) {
        return std::string(app::conn_state_name(s.connection.state)) + "|" +
               (s.connection.stage ? std::string(app::connect_stage_text(*s.connection.stage)) : "");
      });
      w.record(std::move(seen));
    }
    LiveWorld& w;
  };
  struct RecordedPass : TestLineTaskSteps {
    explicit RecordedPass(LiveWorld& w) : w(w) {}
    asio::awaitable<void> optimise_pass(app::Engine&, std::uint64_t, app::FinderMode mode) override {
      // The lock may cover the whole body because nothing is awaited while it is held.
      std::lock_guard lock(w.mu_);
      w.step_calls_.push_back(fmt::format("optimise_pass {}", static_cast<int>(mode)));
      co_return;
    }
    LiveWorld& w;
  };
  struct RecordedRefresh : app::SubscriptionSync {
    explicit RecordedRefresh(LiveWorld& w) : w(w) {}
    asio::awaitable<bool> refresh_subscription(app::Engine&) override {
      std::lock_guard lock(w.mu_);
      w.step_calls_.push_back("refresh_subscription");
      co_return false;
    }
    LiveWorld& w;
  };
  e->steps.connection = std::make_shared<app::ConnectFlow>();
  e->steps.view = std::make_shared<RecordingView>(*this);
  e->steps.lines = std::make_shared<RecordedPass>(*this);
  e->steps.subscription = std::make_shared<RecordedRefresh>(*this);
  return e;
}

// From here on step_calls() gains nothing from this engine, while its view pushes are still
// recorded.
void LiveWorld::use_program_supervision(app::Engine& e) {
  e.steps.subscription = std::make_shared<app::SubscriptionSync>();
  e.steps.lines = std::make_shared<app::FinderLineTasks>();
  e.steps.supervisor = std::make_shared<app::SupervisorPass>();
}

std::string LiveWorld::subscription_body(const std::vector<std::string>& names) {
  std::string body;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index keeps user and host distinct even when names repeat: the first name gets u0 and
    // n0, the second u1 and n1.
    body += fmt::format("vless://u{}@n{}.example.net:443#{}\n", i, i, names[i]);
  }
  return body;
}

void LiveWorld::serve_subscription(const std::string& id, const std::string& body) {
  // The header reports 3000 used (1000 up, 2000 down) of 10000000000, so the quota is far from
  // spent.
  service.script_sub(id, {FakeReply{200, {{"subscription-userinfo", "upload=1000; download=2000; total=10000000000"}},
                                    body}});
}

void LiveWorld::sign_in(app::Engine& e, const std::string& id, const std::string& body) {
  serve_subscription(id, body);
  // Goes through run(), which blocks until the engine's thread has done the change; call it from
  // the test's thread, as on the engine's thread it would wait for itself.
  run(e.state.with([&id](app::EngineState& s) {
    s.saved.ids = {id};
    s.saved.active = 0;
    s.settings.accepted_rules_version = 1;
  }));
}

void LiveWorld::set_user_proxy(const UserProxy& values) {
  if (!write_user_proxy(values)) throw std::runtime_error("live world: registry key");
}

bool LiveWorld::write_user_proxy(const UserProxy& values) {
  const auto user = platform::Hive::CurrentUser;
  if (!registry.create_key(user, kProxyKey)) return false;
  // An absent field deletes its value instead of skipping it. That lets a snapshot from
  // user_proxy() bring back values that did not exist, and lets an empty UserProxy clear all
  // three.
  auto put = [&](std::string_view name, const std::optional<platform::RegValue>& v) {
    if (v) {
      (void)registry.set_value(user, kProxyKey, name, *v);
    } else {
      (void)registry.delete_value(user, kProxyKey, name);
    }
  };
  put("ProxyServer", values.server ? std::optional(platform::text_value(*values.server)) : std::nullopt);
  put("ProxyOverride", values.bypass ? std::optional(platform::text_value(*values.bypass)) : std::nullopt);
  put("ProxyEnable", values.enable ? std::optional(platform::number_value(*values.enable)) : std::nullopt);
  return true;
}

// A value that is missing and one that does not convert to the expected type both read as absent.
UserProxy LiveWorld::user_proxy() {
  const auto user = platform::Hive::CurrentUser;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto v = registry.get_value(user, kProxyKey, name);
    if (!v) return std::nullopt;
    auto t = platform::registry_text(*v);
    return t ? std::optional(*t) : std::nullopt;
  };
  UserProxy out{text("ProxyServer"), text("ProxyOverride"), std::nullopt};
  if (auto v = registry.get_value(user, kProxyKey, "ProxyEnable")) {
    if (auto n = platform::registry_number(*v)) out.enable = *n;
  }
  return out;
}

bool LiveWorld::core_running() {
  auto status = run(app::helper_request(helper_link(), request::Status{}));
  // A request that fails also gives false, so false alone does not prove that the helper answered.
  return status && status->running;
}

std::vector<std::string> LiveWorld::core_calls() const {
  std::vector<std::string> lines;
  // With no log file yet the stream fails to open and the list comes back empty.
  std::ifstream in(run_dir() / "fake-core.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void LiveWorld::script_core(const nlohmann::json& script) { spit(run_dir() / "fake-core.json", script.dump()); }

fs::path LiveWorld::run_dir() const { return helper::run_dir(root_); }

std::vector<LiveWorld::Push> LiveWorld::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

std::vector<std::string> LiveWorld::push_texts() const {
  std::vector<std::string> out;
  for (const auto& p : pushes()) {
    // Folds only neighbours: a, a, b, a becomes a, b, a, so a return to an earlier state stays
    // visible.
    if (out.empty() || out.back() != p.what) out.push_back(p.what);
  }
  return out;
}

void LiveWorld::clear_pushes() {
  std::lock_guard lock(mu_);
  pushes_.clear();
}

std::vector<std::string> LiveWorld::step_calls() const {
  std::lock_guard lock(mu_);
  return step_calls_;
}

}  // namespace tovan::testing
