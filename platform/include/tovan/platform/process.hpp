#pragma once
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// A child process this process started. Not copyable: one owner reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;  // a child left running keeps running

  int pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Non-blocking: true once the child has ended (it is reaped then).
  // A failing check counts as ended.
  bool has_exited();
  // Ends the child at once (TerminateProcess); a failure is reported.
  tl::expected<void, OsError> terminate();
  // Waits for the end; the exit code, or 128 + signal for a killed child.
  tl::expected<int, OsError> wait();

 private:
  int pid_ = 0;
  std::optional<int> exit_code_;
};

// Starts `program` with `args` (args[0] is the name the child sees) and this
// process's environment, folder and standard streams.
tl::expected<ChildProcess, OsError> spawn_process(const std::string& program,
                                                  const std::vector<std::string>& args);
// The same from an already opened file, so the file started is the one that
// was checked, whatever happens to its path meanwhile.
tl::expected<ChildProcess, OsError> spawn_process(const FileHandle& program,
                                                  const std::vector<std::string>& args);

// The full path of the running program.
tl::expected<std::string, OsError> current_exe_path();

}  // namespace tovan::platform
