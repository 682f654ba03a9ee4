// The real program ended as the desktop shell ends it, once the tray's quit
// or the update's install has asked it to exit, while work is still in
// flight: tasks parked on the engine's locks and wake signal, asleep, and in
// blocking jobs that can only finish once the end has begun. The program
// must be gone with its engine, every task having ended and every blocking
// job having run to its end.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/fake_http.hpp"
#include "../support/recording_app_port.hpp"
#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"
#include "../support/update_release.hpp"
#include "tovan/app/program.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/update/update_task.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a blocking job waits; opening it again does nothing.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks in flight did, as the test thread sees it.
struct InFlight {
  Gate gate;  // opened when the sleeping task ends, i.e. only by the program's end
  std::atomic<int> jobs_started{0};
  std::atomic<int> jobs_done{0};
  std::atomic<int> tasks_ended{0};
  std::atomic<int> tasks_finished{0};  // got past all their waits: none should
  std::atomic<bool> asleep{false};
  std::atomic<bool> waking{false};
};

constexpr int kTasksInFlight = 5;

// Counts a task's end, however its frame goes.
struct Ended {
  InFlight& f;
  ~Ended() { ++f.tasks_ended; }
};

asio::awaitable<void> blocking_job_at_the_gate(Engine& e, InFlight& f) {
  co_await runtime::run_blocking(e.ports.blocking, [&f] {
    ++f.jobs_started;
    f.gate.pass();
    ++f.jobs_done;
  });
}

asio::awaitable<void> hold_operation_lock(std::shared_ptr<Engine> e, InFlight& f) {
  const Ended ended{f};
  auto op = co_await e->op_lock.lock();
  co_await blocking_job_at_the_gate(*e, f);
  co_await e->ports.sleeper.sleep(1h);
  ++f.tasks_finished;
}

asio::awaitable<void> queue_on_operation_lock(std::shared_ptr<Engine> e, InFlight& f) {
  const Ended ended{f};
  auto op = co_await e->op_lock.lock();
  co_await e->ports.sleeper.sleep(1h);
  ++f.tasks_finished;
}

// The program's own tasks queue behind this one on the state lock.
asio::awaitable<void> hold_state_lock(std::shared_ptr<Engine> e, InFlight& f) {
  const Ended ended{f};
  auto state = co_await e->state.mutex().lock();
  co_await blocking_job_at_the_gate(*e, f);
  co_await e->ports.sleeper.sleep(1h);
  ++f.tasks_finished;
}

asio::awaitable<void> sleep_then_open_the_gate(std::shared_ptr<Engine> e, InFlight& f) {
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  };
  const Ended ended{f};
  const OpenAtEnd open{f.gate};
  f.asleep = true;
  co_await e->ports.sleeper.sleep(1h);
  ++f.tasks_finished;
}

asio::awaitable<void> wait_on_wake_signal(std::shared_ptr<Engine> e, InFlight& f) {
  const Ended ended{f};
  f.waking = true;
  for (;;) co_await e->announce_wake.wait();
}

// The log is the process's, set up once; each test reads what it wrote.
fs::path process_log_folder() {
  static const testing::TempDir data;
  static const bool started = [] {
    platform::start_log_and_check_crash(data.path);
    return true;
  }();
  static_cast<void>(started);
  return data.path / "logs";
}

class ProgramWorld {
 public:
  ProgramWorld() {
#ifndef _WIN32
    // The stand-ins of the system's registry and services, one folder for
    // the whole test program (the program reads it once); no system bus, so
    // the power source is missing, which the program goes on without.
    static const testing::TempDir machine;
    env.set("TOVAN_SYSTEM_ROOT", machine.path.string());
    env.set("XDG_DATA_HOME", (dir.path / "user").string());
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string());
#endif
    env.set("TOVAN_FAKE_INSTALLER_LOG", installer_log().string());
    std::error_code ec;
    fs::remove(log_folder / std::string(platform::kCrashMarkerName), ec);
    log_offset = fs::exists(log_file(), ec) ? fs::file_size(log_file(), ec) : 0;
    fs::create_directories(updates_dir());
    ProgramInputs inputs;
    inputs.http = std::make_unique<testing::FakeHttp>();
    auto settings = std::make_shared<UpdateSettings>();
    settings->key_text = testing::release_key().public_key_file;
    settings->updates_dir = updates_dir();
    inputs.updates = settings;
    program = std::make_unique<Program>(app, std::move(inputs));
    program->start(ProgramStart{dir.path / "data", dir.path, false, false});
  }

  fs::path updates_dir() const { return dir.path / "updates"; }
  fs::path installer_log() const { return dir.path / "installer.log"; }
  fs::path log_file() const { return log_folder / std::string(platform::kLogFileName); }
  std::string log_text() const { return testing::slurp(log_file()).substr(log_offset); }

  template <typename F>
  auto on_runtime(F f) {
    auto e = program->engine();
    return asio::co_spawn(e->executor, e->state.with(std::move(f)), asio::use_future).get();
  }

  std::vector<std::string> exits() const {
    std::vector<std::string> out;
    for (const auto& c : app.calls())
      if (c.what == "exit") out.push_back(c.b);
    return out;
  }

  // A verified installer waits, as a finished check leaves it.
  void installer_ready() {
    const auto release = testing::make_release("1.2.0", testing::slurp(TOVAN_FAKE_INSTALLER));
    fs::copy_file(TOVAN_FAKE_INSTALLER, updates_dir() / release.name());
    testing::spit(updates_dir() / (release.name() + ".sig"), release.installer_sig);
    const auto manifest = update::validate_manifest(update::load_trusted_key(testing::release_key().public_key_file),
                                                    release.manifest, release.manifest_sig);
    ASSERT_TRUE(manifest);
    on_runtime([&](EngineState& s) {
      s.update.pending = *manifest;
      s.update.phase = UpdatePhase::Ready;
      s.update.percent = 100;
      s.settings.install_id = "00112233445566778899aabbccddeeff";
    });
  }

  void start_work_in_flight() {
    auto e = program->engine();
    spawn_task(*e, "holds the operation lock", [f = &f](auto en) { return hold_operation_lock(std::move(en), *f); });
    spawn_task(*e, "holds the state lock", [f = &f](auto en) { return hold_state_lock(std::move(en), *f); });
    spawn_task(*e, "asleep", [f = &f](auto en) { return sleep_then_open_the_gate(std::move(en), *f); });
    spawn_task(*e, "wake signal", [f = &f](auto en) { return wait_on_wake_signal(std::move(en), *f); });
    ASSERT_TRUE(testing::eventually([&] { return f.jobs_started == 2 && f.asleep && f.waking; }));
    spawn_task(*e, "queued", [f = &f](auto en) { return queue_on_operation_lock(std::move(en), *f); });
    ASSERT_TRUE(testing::eventually([&] { return e->op_lock.waiting() == 1; }));
  }

  // Ends the program as the shell does after its event loop, on a thread of
  // its own, so that an end that hangs fails the test; the gate is opened
  // then, to let such an end go on. True when it ended by itself.
  bool end_program() {
    std::promise<void> gone;
    auto ended = gone.get_future();
    std::thread ending([&] {
      program.reset();
      gone.set_value();
    });
    const bool by_itself = ended.wait_for(60s) == std::future_status::ready;
    if (!by_itself) f.gate.open();
    ending.join();
    return by_itself;
  }

  const fs::path log_folder = process_log_folder();
  testing::TempDir dir;
  testing::ScopedEnv env;
  RecordingAppPort app;
  InFlight f;
  std::uintmax_t log_offset = 0;
  std::unique_ptr<Program> program;
};

struct Ending {
  const char* name;
  bool installs;  // the update's exit rather than the tray's quit
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class ProgramEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(ProgramEnd, EndsWithEveryTaskAndBlockingJobInFlight) {
  ProgramWorld w;
  std::weak_ptr<Engine> engine = w.program->engine();
  std::optional<CommandReply> reply;
  if (GetParam().installs) {
    ASSERT_NO_FATAL_FAILURE(w.installer_ready());
    w.program->commands().call("install_update", "{}", [&](CommandReply r) { reply = std::move(r); });
  } else {
    w.program->tray_quit();
  }
  ASSERT_TRUE(testing::eventually([&] { return !w.exits().empty(); }));
  ASSERT_NO_FATAL_FAILURE(w.start_work_in_flight());

  EXPECT_TRUE(w.end_program()) << "the end waited for work in flight";
  EXPECT_TRUE(engine.expired()) << "the engine outlived the program";
  EXPECT_EQ(w.f.tasks_ended, kTasksInFlight);
  EXPECT_EQ(w.f.tasks_finished, 0);
  EXPECT_EQ(w.f.jobs_done, 2) << "a blocking job did not run to its end";
  EXPECT_EQ(w.exits(), std::vector<std::string>{"0"});
  if (GetParam().installs) {
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
    EXPECT_EQ(**reply, "null");
    // The installer is a process of its own, which may still be starting.
    EXPECT_TRUE(testing::eventually([&] { return testing::slurp(w.installer_log()) == "/UPDATE /P /R\n"; }))
        << testing::slurp(w.installer_log());
  }
  const std::string log = w.log_text();
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(w.log_folder / std::string(platform::kCrashMarkerName)));
}

INSTANTIATE_TEST_SUITE_P(AfterExit, ProgramEnd,
                         ::testing::Values(Ending{"TraysQuit", false}, Ending{"UpdatesExit", true}),
                         [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovan::app
