#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// The exit code wait() reports for a child that terminate() ended.
inline constexpr int kKilledExitCode = 128 + 9;

// A child process this process started. Not copyable: one owner reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
#ifdef _WIN32
  // Takes the child's process handle and, for an owned child, its job.
  ChildProcess(int pid, void* process, void* job) : pid_(pid), process_(process), job_(job) {}
#else
  // `own_group`: the child leads a process group of its own, which
  // terminate() ends whole.
  explicit ChildProcess(int pid, bool own_group = false) : pid_(pid), own_group_(own_group) {}
#endif
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A plain child left running keeps running. An owned child on Windows
  // ends here with its job; on Linux it ends with its starter.
  ~ChildProcess();

  int pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Non-blocking: true once the child has ended (it is reaped then).
  // A failing check counts as ended.
  bool has_exited();
  // Ends the child at once (TerminateProcess); a failure is reported.
  tl::expected<void, OsError> terminate();
  // Waits for the end; the exit code, or 128 + signal for a killed child
  // (kKilledExitCode after terminate()).
  tl::expected<int, OsError> wait();

 private:
  int pid_ = 0;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE
  void* job_ = nullptr;      // HANDLE of an owned child's job
#else
  bool own_group_ = false;
#endif
  std::optional<int> exit_code_;
};

// Starts `program` with `args` (args[0] is the name the child sees) and this
// process's environment, folder and standard streams. On Windows no other
// handle of this process goes to the child, and it gets no console window.
tl::expected<ChildProcess, OsError> spawn_process(const std::string& program,
                                                  const std::vector<std::string>& args);
// The same from an already opened file, so the file started is the one that
// was checked, whatever happens to its path meanwhile. (Windows starts a
// program only by its path: the path is held against change while it
// starts, and a path that no longer names the opened file is refused.)
tl::expected<ChildProcess, OsError> spawn_process(const FileHandle& program,
                                                  const std::vector<std::string>& args);

// The same, for a child that must not outlive its starter (the proxy core
// runs with the helper's rights): it ends when the starter ends, even when
// the starter is killed. On Linux it gets a parent-death signal (sent when
// the starting thread ends, so start it from a thread that lives as long as
// the process) and a process group of its own; on Windows it goes into a
// job object of its own that kills on close, which terminate() ends whole.
tl::expected<ChildProcess, OsError> spawn_owned_process(const FileHandle& program,
                                                        const std::vector<std::string>& args);

// Who a process is. Its ID alone is no proof: the system hands it out again
// once the process has ended.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  // Linux: clock ticks since boot; Windows: the creation time in 100 ns
  // units since 1601.
  std::uint64_t start_time = 0;
  std::string exe;               // the full path of its program
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the running process `pid`; kErrorInvalidParameter when
// none runs (as OpenProcess answers).
tl::expected<ProcessIdentity, OsError> process_identity(std::uint32_t pid);

// Ends the process `who` names, if it still runs and still is that process
// (same start time and program), and waits up to `wait` for its end. True
// when it was ended; false when no such process runs. Another process that
// got the same ID is never touched.
tl::expected<bool, OsError> end_process_if(const ProcessIdentity& who, std::chrono::milliseconds wait);

// Whether the process `pid` itself holds a listening TCP socket on `port`
// (any local address), not merely whether something answers there.
tl::expected<bool, OsError> process_listens_on(std::uint32_t pid, std::uint16_t port);

// The full path of the running program.
tl::expected<std::string, OsError> current_exe_path();

}  // namespace tovan::platform
