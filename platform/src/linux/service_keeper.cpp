/*
 * Covers both ends of a service start. ask_keeper_to_start connects to the service's socket, as
 * root launching a keeper if none answers, and waits for a four-byte result code.
 * run_service_keeper accepts connections, learns the caller's uid from the kernel and hands it to
 * start_service_as, which comes back to spawn_service for the fork. The service is thus the
 * keeper's child, and so the keeper can collect its exit code and write it under "exits".
 */
#include "service_keeper.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "service_database.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/file_lock.hpp"

#ifndef TOVAN_SERVICE_KEEPER_EXE
#define TOVAN_SERVICE_KEEPER_EXE "tovan-service-keeper"
#endif

namespace tovan::platform::detail {
namespace {

// Limits two waits: for a launched keeper to become ready and for its answer to a request.
constexpr int kAnswerSeconds = 10;
// With no request coming in, the keeper wakes this often to record ended processes and to notice a
// deletion.
constexpr int kTickMs = 250;

std::filesystem::path socket_of(const std::filesystem::path& dir) { return dir / "start.sock"; }

bool address_of(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, a path of 107
  // passes and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The kernel supplies these credentials, so the other side cannot choose them.
std::optional<std::uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

// A stream may deliver the bytes in pieces: of four, one may come first and three later. A closed
// connection and an expired receive timeout both return false.
bool read_exact(int fd, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connection to a keeper that runs as root, or nothing.
FileHandle connect_keeper(const std::filesystem::path& dir) {
  sockaddr_un addr;
  if (!address_of(socket_of(dir), addr)) return {};
  FileHandle s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid() || ::connect(s.native(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  // An unknown uid differs from 0 too, so a peer that cannot be identified is refused.
  if (peer_uid(s.native()) != 0u) return {};
  return s;
}

// Starts the keeper detached, in a session of its own, and waits until it
// serves (or has ended).
void launch_keeper(const std::filesystem::path& root, std::string_view name) {
  std::vector<std::string> args{TOVAN_SERVICE_KEEPER_EXE, root.string(), std::string(name)};
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
#if defined(__SANITIZE_ADDRESS__)
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(var)) env.push_back(std::string(var) + "=" + v);
#endif
  // All that allocates is done before the fork, as another thread could hold the heap lock at that
  // moment and leave the child waiting for it. The pointers lead into args and env, which must
  // stay unchanged from here on.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t a = ::fork();
  if (a == 0) {
    // Only async-signal-safe calls: the caller may have threads.
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0)
      for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    ::dup2(fds[1], 3);
    // Where close_range is not available, the descriptors are closed one by one.
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    // Leaves the caller's working folder, which a long-lived process would otherwise keep in use.
    if (::chdir("/") != 0) ::_exit(1);
    // The second fork lets the middle process exit at once. The caller has only that one to wait
    // for, and the keeper, no longer a session leader, cannot gain a controlling terminal.
    if (::fork() != 0) ::_exit(0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (a > 0)
    while (::waitpid(a, nullptr, 0) < 0 && errno == EINTR) {
    }
  // Wakes on the ready byte or when the last write end closes, as when the exec fails; the
  // parent's own copy had to be closed for that. The result is not looked at, because the caller
  // finds out by connecting again.
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, kAnswerSeconds * 1000) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
}

// The exit code of each ended process of the service, as its record.
void reap(const std::filesystem::path& dir) {
  int status = 0;
  pid_t pid;
  // One call may find several ended children, so it loops until none is waiting; WNOHANG keeps it
  // from blocking on those still running.
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    // An exit with 3 is recorded as 3, a death by SIGKILL as 128 + 9 = 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    (void)atomic_write(exits_folder(dir) / std::to_string(pid), std::to_string(code), 0644);
  }
}

// The keeper removes nothing itself. It leaves once the record is gone or the marked service has
// stopped, and load_service clears the folder.
bool service_gone(const std::filesystem::path& dir) {
  auto r = load_record(dir);
  return !r || (r->marked_for_delete && current_status(dir).state == ServiceState::Stopped);
}

}  // namespace

tl::expected<void, OsError> ask_keeper_to_start(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                std::string_view name) {
  FileHandle s = connect_keeper(dir);
  if (!s.valid() && ::geteuid() == 0) {
    launch_keeper(root, name);
    s = connect_keeper(dir);
  }
  // No privileged side to start it: only root could.
  if (!s.valid()) return os_failure(kErrorAccessDenied);
  timeval wait{kAnswerSeconds, 0};
  ::setsockopt(s.native(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::uint32_t code = 0;
  // A keeper that closes the connection without sending a code is reported as a timeout too.
  if (!read_exact(s.native(), &code, sizeof code)) return os_failure(kErrorServiceRequestTimeout);
  if (code != 0) return os_failure(code);
  return {};
}

tl::expected<std::uint32_t, OsError> spawn_service(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env,
                                                   const std::filesystem::path& log_file) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // A symbolic link in the log's place makes the open fail. The service then still starts, with
  // the output it inherits from the keeper.
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Taken before close, which could overwrite errno.
    auto err = last_os_error();
    if (log_fd >= 0) ::close(log_fd);
    return tl::unexpected(err);
  }
  // The fork has succeeded by now, so a failing exec reaches the caller only as exit code 127 in
  // the service's record.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    // The service must not hold the keeper's descriptors. SIGPIPE is set back because an ignored
    // signal stays ignored across exec, and the keeper ignores it.
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);
  return static_cast<std::uint32_t>(pid);
}

int run_service_keeper(const std::filesystem::path& root, std::string_view name, int ready_fd) {
  const auto dir = root / "services" / service_key(name);
  // Does its work once: the descriptor is replaced by -1, so another call returns at once.
  const auto ready = [&] {
    if (ready_fd < 0) return;
    (void)!::write(ready_fd, "1", 1);
    ::close(std::exchange(ready_fd, -1));
  };
  ::signal(SIGPIPE, SIG_IGN);
  // One keeper a service: a second one leaves the requests to the first.
  auto lock = FileLock::try_acquire(dir / "keeper.lock", LockKind::Exclusive, 0600);
  if (!lock) {
    // The launcher is released here as well and then connects to the keeper that holds the lock.
    ready();
    return 0;
  }
  const auto path = socket_of(dir);
  sockaddr_un addr;
  if (!address_of(path, addr)) return 1;
  // A socket file left by an earlier keeper would make bind fail. It can be unlinked because
  // holding keeper.lock means no other keeper is serving on it.
  FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(path.c_str());
  // Anyone may ask; the service's descriptor decides who is served.
  if (!listener.valid() || ::bind(listener.native(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener.native(), 16) != 0)
    return 1;
  // Only after listen, so a launcher woken by the byte can connect.
  ready();
  while (!service_gone(dir)) {
    pollfd p{listener.native(), POLLIN, 0};
    if (::poll(&p, 1, kTickMs) > 0) {
      // A connection is the request: nothing is read from it, so a caller
      // that connects and stays silent holds no one up.
      FileHandle conn(::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      const auto uid = conn.valid() ? peer_uid(conn.native()) : std::nullopt;
      if (uid) {
        // Records of the earlier run are written before start_service_as empties the "exits"
        // folder, not after.
        reap(dir);
        auto started = start_service_as(root, name, *uid);
        const std::uint32_t code = started ? 0 : started.error().code;
        (void)::send(conn.native(), &code, sizeof code, MSG_NOSIGNAL);
      }
    }
    reap(dir);
  }
  return 0;
}

}  // namespace tovan::platform::detail
