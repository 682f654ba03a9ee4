#include "tovan/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace tovan::platform {

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), exit_code_(o.exit_code_) {
  o.pid_ = 0;
  o.exit_code_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  pid_ = o.pid_;
  exit_code_ = o.exit_code_;
  o.pid_ = 0;
  o.exit_code_.reset();
  return *this;
}

namespace {
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

bool ChildProcess::has_exited() {
  if (exit_code_ || pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  exit_code_ = r == pid_ ? decode(status) : -1;
  return true;
}

tl::expected<void, OsError> ChildProcess::terminate() {
  if (exit_code_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return tl::unexpected(last_os_error());
  return {};
}

tl::expected<int, OsError> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return tl::unexpected(OsError{kErrorInvalidHandle});
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return tl::unexpected(last_os_error());
  exit_code_ = decode(status);
  return *exit_code_;
}

tl::expected<ChildProcess, OsError> spawn_process(const std::string& program,
                                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child gets no blocked signals: the caller may be a thread that
  // blocks them for its own dispatch (the service host does).
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(os_error_from_errno(rc));
  return ChildProcess(pid);
}

tl::expected<std::string, OsError> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(os_error_from_errno(ec.value()));
  return p.string();
}

tl::expected<ChildProcess, OsError> spawn_process(const FileHandle& program,
                                                  const std::vector<std::string>& args) {
  return spawn_process("/proc/self/fd/" + std::to_string(program.native()), args);
}

}  // namespace tovan::platform
