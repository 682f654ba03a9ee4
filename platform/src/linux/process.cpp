#include "tovan/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/file_read.hpp"
#include "tovan/platform/linux_net_tables.hpp"
#include "netlink_dump.hpp"

extern char** environ;

namespace tovan::platform {

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), exit_code_(o.exit_code_) {
  o.pid_ = 0;
  o.exit_code_.reset();
}

ChildProcess::~ChildProcess() = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  pid_ = o.pid_;
  own_group_ = o.own_group_;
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
  // Whatever the child started in its group goes with it. The group exists
  // as long as the unreaped child does, so it cannot be another's.
  if (own_group_ && ::kill(-pid_, SIGKILL) == 0) return {};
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

namespace {

// What the child of spawn_owned_process needs; it shares the starter's
// memory until its exec, so it reads this in place and leaves its error here.
struct OwnedStart {
  const char* path;
  char* const* argv;
  pid_t parent;
  int error = 0;
};

int start_owned(void* arg) {
  auto& start = *static_cast<OwnedStart*>(arg);
  // Nothing the starter holds (its pipe, its listeners) goes to the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::setpgid(0, 0);
  int err = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  // The starter may have died before the signal was armed.
  else if (::getppid() != start.parent) err = ESRCH;
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.path, start.argv, environ);
    err = errno;
  }
  start.error = err;
  ::_exit(127);
}

}  // namespace

tl::expected<ChildProcess, OsError> spawn_owned_process(const FileHandle& program,
                                                        const std::vector<std::string>& args) {
  // Everything the child needs is made before it starts: it runs in the
  // starter's memory, where only async-signal-safe calls may be made. Not
  // copying that memory (megabytes while a start request is held) is what
  // makes this quicker than a fork.
  const std::string path = "/proc/self/fd/" + std::to_string(program.native());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  OwnedStart start{path.c_str(), argv.data(), ::getpid()};
  std::vector<char> stack(64 * 1024);
  // No handler of ours may run in the child before the exec.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The starter waits until the child has run its exec or ended.
  const pid_t pid = ::clone(start_owned, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return tl::unexpected(os_error_from_errno(clone_errno));
  if (start.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(os_error_from_errno(start.error));
  }
  return ChildProcess(pid, true);
}

namespace {

std::string proc_path(std::uint32_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// The start time, field 22 of /proc/<pid>/stat, counted after the command
// name, whose parentheses may hold anything.
std::optional<std::uint64_t> start_time_of(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest = rest.substr(begin);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (field == 22) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
      return v;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  return std::nullopt;
}

// The inodes of the TCP sockets listening on `port`, from the kernel's socket
// diagnostics: it looks at listeners only, where the text tables make it walk
// every connection of the machine (milliseconds on a busy one, and the relay
// asks every few milliseconds while a core starts). Nothing when it cannot be
// asked; the text tables answer then.
std::optional<std::vector<std::uint64_t>> diag_tcp_listeners(std::uint16_t port) {
  linux_net::NetlinkDumper kernel(NETLINK_SOCK_DIAG);
  if (!kernel.valid()) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = family;
    req.r.sdiag_family = family;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = 1u << 10;  // TCP_LISTEN
    req.r.id.idiag_sport = htons(port);
    linux_net::ListenerDump dump;
    const bool read = kernel.dump(req, [&](std::span<const std::uint8_t> chunk) {
      linux_net::parse_listener_dump(chunk, port, dump);
      return dump.done || dump.failed;
    });
    if (!read || dump.failed) return std::nullopt;
    inodes.insert(inodes.end(), dump.inodes.begin(), dump.inodes.end());
  }
  return inodes;
}

std::vector<std::uint64_t> text_tcp_listeners(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_whole_file(table);
    if (!text) continue;  // no IPv6 on this machine
    auto found = linux_net::parse_tcp_listeners(*text, port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  return inodes;
}

}  // namespace

tl::expected<ProcessIdentity, OsError> process_identity(std::uint32_t pid) {
  if (pid == 0) return os_failure(kErrorInvalidParameter);
  auto stat = read_whole_file(proc_path(pid, "stat"));
  if (!stat) return os_failure(kErrorInvalidParameter);
  auto start = start_time_of(*stat);
  if (!start) return os_failure(kErrorInvalidData);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
  // An ended process that is not yet reaped has no program any more.
  if (ec) return os_failure(ec.value() == ENOENT ? kErrorInvalidParameter : os_error_from_errno(ec.value()).code);
  // A program replaced since the process started still names the process.
  std::string path = exe.string();
  if (constexpr std::string_view kGone = " (deleted)"; path.ends_with(kGone)) path.resize(path.size() - kGone.size());
  return ProcessIdentity{pid, *start, std::move(path)};
}

tl::expected<bool, OsError> end_process_if(const ProcessIdentity& who, std::chrono::milliseconds wait) {
  if (who.pid == 0 || who.pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // The descriptor keeps naming the process it was opened on: once that
  // process is checked, a reuse of its ID cannot redirect the signal.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(who.pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return false;
    return tl::unexpected(last_os_error());
  }
  auto now = process_identity(who.pid);
  if (!now || *now != who) {
    ::close(fd);
    return false;
  }
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ESRCH) return false;
    return tl::unexpected(os_error_from_errno(err));
  }
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  if (r == 0) return os_failure(kErrorTimeout);
  return true;
}

tl::expected<bool, OsError> process_listens_on(std::uint32_t pid, std::uint16_t port) {
  auto diag = diag_tcp_listeners(port);
  const std::vector<std::uint64_t> inodes = diag ? std::move(*diag) : text_tcp_listeners(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator fds(proc_path(pid, "fd"), ec);
  if (ec) return tl::unexpected(os_error_from_errno(ec.value()));
  for (const auto& entry : fds) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec) continue;  // closed meanwhile
    const std::string t = target.string();
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    std::uint64_t inode = 0;
    auto [p, err] = std::from_chars(t.data() + 8, t.data() + t.size() - 1, inode);
    if (err != std::errc() || p != t.data() + t.size() - 1) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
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
