/*
 * Checks crash reporting across real process deaths: the test program starts itself again as a
 * child, has it crash in a chosen way, then reads the log and the marker file left on disk. The
 * mode and two folders reach the child through environment variables, which a namespace-scope
 * initializer reads before the tests can start. On the parent side run() turns the child's end
 * into an Exit, and calls within one test share a data folder, so they act like successive starts
 * of one installation. The last three tests stay in this process.
 */
#include "tovan/platform/crash.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <signal.h>
#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/log.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using tovan::testing::slurp;
using tovan::testing::TempDir;

// ---- child side: this test program re-runs itself with TOVAN_CRASH_CHILD set.

// A clock whose reading can be made to crash or to hang, from inside the log lock.
class TrapClock final : public Clock {
 public:
  enum class Trap { None, Terminate, Block };
  Monotonic monotonic() const override { return system_clock().monotonic(); }
  Wall wall() const override { return system_clock().wall(); }
  LocalTime local_time() const override {
    // The exchange disarms the trap as it springs, so a later reading, such as one for the crash
    // report's own time stamp, gets the real time instead of trapping again.
    switch (trap.exchange(Trap::None)) {
      case Trap::Terminate: std::terminate();
      case Trap::Block:
        // Raised before the endless sleep so that another thread can tell the caller is now stuck
        // here, with whatever lock it holds.
        inside.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      case Trap::None: break;
    }
    return system_clock().local_time();
  }
  mutable std::atomic<Trap> trap{Trap::None};
  mutable std::atomic<bool> inside{false};
};

[[noreturn]] void run_child(std::string_view mode, const fs::path& data) {
  static TrapClock clock;
  const bool crashed = start_log_and_check_crash(data, clock);
  // Not 3: that is what an abort exits with on Windows.
  if (mode == "start") std::_Exit(crashed ? 4 : 0);
  if (mode == "crash-worker") {
    std::thread([] { panic("boom on worker"); }).join();
  } else if (mode == "task-panic") {
    const bool finished = run_guarded([] { panic("absorbed"); });
    log_line(kLevelInfo, "still running");
    std::_Exit(finished ? 1 : 0);
  } else if (mode == "crash-in-log") {
    // Armed only after the log's start line is written, so the trap springs in the log_line below.
    clock.trap = TrapClock::Trap::Terminate;
    log_line(kLevelInfo, "never written");
  } else if (mode == "crash-while-locked") {
    clock.trap = TrapClock::Trap::Block;
    // Detached, since a join would wait forever; the loop below makes sure this thread is stuck
    // before the main thread crashes.
    std::thread([] { log_line(kLevelInfo, "stuck"); }).detach();
    while (!clock.inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("lock is busy");
  }
  // Reached by an unknown mode or by a crash that failed to happen; the parent then sees a plain
  // exit instead of a signal.
  std::_Exit(100);
}

// In a normal run the variable is unset and the value is just 0; in a child, run_child() ends the
// process inside this initializer, so main is not entered.
const int kChildHook = [] {
  if (const char* mode = std::getenv("TOVAN_CRASH_CHILD")) {
#ifdef _WIN32
    if (::_chdir(std::getenv("TOVAN_CRASH_CWD")) != 0) std::_Exit(101);
#else
    // A marker written by a relative path would land in this separate folder, where the parent can
    // look for it.
    if (::chdir(std::getenv("TOVAN_CRASH_CWD")) != 0) std::_Exit(101);
#endif
    run_child(mode, std::getenv("TOVAN_CRASH_DATA"));
  }
  return 0;
}();

// ---- parent side

struct Exit {
  bool signalled = false;
  // Stays -1 when the child could not be started or had to be killed.
  int code = -1;  // exit status, or the signal number when signalled
};

// Runs this program as a child in `mode`; kills it when it takes over 20 s.
#ifndef _WIN32
Exit run(std::string_view mode, const fs::path& data, const fs::path& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(fmt::format("TOVAN_CRASH_CHILD={}", mode));
  env.push_back(fmt::format("TOVAN_CRASH_DATA={}", data.string()));
  env.push_back(fmt::format("TOVAN_CRASH_CWD={}", cwd.string()));
  env.push_back("ASAN_OPTIONS=abort_on_error=1:detect_leaks=0");
  std::vector<char*> envp;
  // Pointers are taken only once env has stopped growing, as another push_back could move the
  // strings and leave them dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};

  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {};
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << mode << ": child hung";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}
#else
// Windows has no signals: an abort ends the program with exit code 3.
constexpr DWORD kAbortExit = 3;

Exit run(std::string_view mode, const fs::path& data, const fs::path& cwd) {
  // The child inherits this process's environment with the three set; tests
  // in one program run one at a time.
  const std::pair<const wchar_t*, std::wstring> vars[] = {
      {L"TOVAN_CRASH_CHILD", fs::path(std::string(mode)).wstring()},
      {L"TOVAN_CRASH_DATA", data.wstring()},
      {L"TOVAN_CRASH_CWD", cwd.wstring()},
  };
  for (const auto& [name, value] : vars) ::SetEnvironmentVariableW(name, value.c_str());
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      ::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  // A null value removes the variable again, so a later child does not inherit a stale mode.
  for (const auto& var : vars) ::SetEnvironmentVariableW(var.first, nullptr);
  if (!started) return {};
  ::CloseHandle(pi.hThread);
  Exit out;
  if (::WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ADD_FAILURE() << mode << ": child hung";
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    // Makes both platforms report alike: code 3 becomes {true, SIGABRT}, while the 4 of a
    // recovered start stays {false, 4}.
    out = code == kAbortExit ? Exit{true, SIGABRT} : Exit{false, static_cast<int>(code)};
  }
  ::CloseHandle(pi.hProcess);
  return out;
}
#endif

struct CrashFixture : ::testing::Test {
  TempDir dir;
  fs::path data() const { return dir.path / "data"; }
  fs::path cwd() const { return dir.path / "cwd"; }
  fs::path logs() const { return data() / "logs"; }
  fs::path marker() const { return logs() / "crash.marker"; }
  void SetUp() override { fs::create_directories(cwd()); }
  std::string log() const { return slurp(logs() / "morvek.log"); }
};

// Each line's text, without its time stamp.
std::vector<std::string> texts(const std::string& log) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < log.size()) {
    std::size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    // A stamp is 19 characters and a space, so "2024-03-07 09:05:01 INFO x" gives "INFO x". Each
    // line must have at least these 20 characters.
    out.push_back(log.substr(from + 20, end - from - 20));
    from = end + 1;
  }
  return out;
}

// The marker lasts until the next start: the second run reports the crash and removes it, so the
// third is clean again. The log is appended to throughout: a start, a panic and two more starts
// make four lines.
TEST_F(CrashFixture, WorkerCrashThenRecoveredStartThenCleanStart) {
  Exit crash = run("crash-worker", data(), cwd());
  EXPECT_TRUE(crash.signalled);
  EXPECT_EQ(crash.code, SIGABRT);
  EXPECT_EQ(slurp(marker()), "1");
  auto lines = texts(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  EXPECT_EQ(lines[0], "INFO start 1.1.4 (clean)");
  EXPECT_TRUE(lines[1].starts_with("PANIC at ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(": boom on worker")) << lines[1];
  EXPECT_NE(lines[1].find("crash_test.cpp:"), std::string::npos) << lines[1];

  Exit after = run("start", data(), cwd());
  EXPECT_FALSE(after.signalled);
  EXPECT_EQ(after.code, 4);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(texts(log()).back(), "INFO start 1.1.4 (after a crash)");

  Exit clean = run("start", data(), cwd());
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(texts(log()).back(), "INFO start 1.1.4 (clean)");
  EXPECT_EQ(texts(log()).size(), 4u);
}

// The process survives, yet the next start still counts as following a crash.
TEST_F(CrashFixture, AbsorbedTaskPanicStillLeavesTheMarker) {
  Exit r = run("task-panic", data(), cwd());
  EXPECT_FALSE(r.signalled);
  EXPECT_EQ(r.code, 0);
  auto lines = texts(log());
  ASSERT_EQ(lines.size(), 3u) << log();
  EXPECT_TRUE(lines[1].starts_with("PANIC at ") && lines[1].ends_with(": absorbed")) << lines[1];
  EXPECT_EQ(lines[2], "INFO still running");
  EXPECT_EQ(slurp(marker()), "1");
  EXPECT_EQ(run("start", data(), cwd()).code, 4);
}

// std::terminate is called while the reporting thread itself holds the log lock, so waiting for
// that lock would be a deadlock. With no exception in flight there is no place or text to give,
// hence "?:0" and an empty message.
TEST_F(CrashFixture, CrashInsideTheLogWriteDoesNotHang) {
  Exit r = run("crash-in-log", data(), cwd());
  EXPECT_TRUE(r.signalled);
  auto lines = texts(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  EXPECT_EQ(lines[1], "PANIC at ?:0: ");
  EXPECT_EQ(slurp(marker()), "1");
}

// The lock is never released here, so the report has to go on without it. A std::runtime_error
// carries no source location, which leaves "?:0", but its what() text is kept.
TEST_F(CrashFixture, BusyLockStillPutsTheMarkerInTheLogsFolder) {
  Exit r = run("crash-while-locked", data(), cwd());
  EXPECT_TRUE(r.signalled);
  EXPECT_EQ(slurp(marker()), "1");
  EXPECT_FALSE(fs::exists(cwd() / "crash.marker"));
  EXPECT_EQ(texts(log()).back(), "PANIC at ?:0: lock is busy");
}

TEST_F(CrashFixture, UnwritableLogsFolderIsACleanStartThatLogsNothing) {
  fs::create_directories(dir.path);
  tovan::testing::spit(dir.path / "file", "not a folder");
  Exit r = run("start", dir.path / "file", cwd());
  EXPECT_EQ(r.code, 0);
}

// A panic brings its own location, while the std::out_of_range takes the fallback passed in.
// Thrown strings become the message as they are, and a payload such as 42 gives an empty one.
TEST(DescribeException, PayloadsAndLocations) {
  const auto here = std::source_location::current();
  auto describe = [&](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return describe_exception(std::current_exception(), here);
    }
    return PanicInfo{};
  };
  PanicInfo p = describe([] { panic("bad state"); });
  EXPECT_EQ(p.message, "bad state");
  EXPECT_NE(p.line, here.line());  // the panic's own line, not the fallback

  PanicInfo e = describe([] { throw std::out_of_range("index 7"); });
  EXPECT_EQ(e.message, "index 7");
  EXPECT_EQ(e.line, here.line());
  EXPECT_EQ(e.file, here.file_name());

  EXPECT_EQ(describe([] { throw std::string("owned text"); }).message, "owned text");
  EXPECT_EQ(describe([] { throw "fixed text"; }).message, "fixed text");
  EXPECT_EQ(describe([] { throw 42; }).message, "");
}

TEST(PanicText, NonTextPayloadEndsAfterTheColon) {
  EXPECT_EQ(panic_text({"src/engine.cpp", 120, ""}), "at src/engine.cpp:120: ");
  EXPECT_EQ(panic_text({"src/engine.cpp", 7, "boom"}), "at src/engine.cpp:7: boom");
}

// Relies on children alone setting up a logger: one started in this process beforehand would break
// the first assertion.
TEST(Panic, NothingIsWrittenBeforeTheLogIsSetUp) {
  // No Logger in this process: reporting must be a quiet no-op.
  ASSERT_EQ(process_logger(), nullptr);
  report_panic({"x.cpp", 1, "early"});
  EXPECT_FALSE(write_crash_marker());
  log_line(kLevelInfo, "dropped");
}

}  // namespace
}  // namespace tovan::platform
