/*
 * Starts a service through three forks, so that it outlives the caller and its exit code is still
 * recorded. The first child sets up the session and descriptors and leaves once it has forked the
 * monitor; the monitor forks the service, sends its pid back over a pipe and waits for it to end.
 * The caller reaps the first child, then reads the pid.
 */
#include "detached_start.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovan::platform::detail {
namespace {

tl::unexpected<OsError> fail(std::uint32_t code) { return tl::unexpected(OsError{code}); }

// Writes v and a final NUL at out, without allocating, so it can run after the fork. Digits come
// out lowest first: 307 fills tmp with 7, 0, 3 and is then copied backwards.
void append_decimal(char* out, long v) {
  char tmp[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int i = 0;
  if (neg) out[i++] = '-';
  while (n > 0) out[i++] = tmp[--n];
  out[i] = '\0';
}

}  // namespace

tl::expected<std::uint32_t, OsError> spawn_detached(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    const std::filesystem::path& log_file,
                                                    const std::filesystem::path& exits) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string log = log_file.string();
  // Room for the monitor to append the service's pid after the fork, where
  // nothing may allocate.
  const std::string exit_prefix = (exits / "").string();
  // The zero bytes are room for the pid; strlen later finds where the name really ends.
  std::string exit_file = exit_prefix + std::string(24, '\0');
  std::string exit_tmp = exit_file + std::string(8, '\0');

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  pid_t a = ::fork();
  if (a < 0) {
    auto err = last_os_error();
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(err);
  }
  if (a == 0) {
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDONLY);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::dup2(fds[1], 3);
    // Nothing of the caller's may stay open in the service, least of all
    // the database lock.
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    if (::chdir("/") != 0) _exit(1);
    pid_t monitor = ::fork();
    // Leaving at once frees the caller's waitpid and orphans the monitor, so the caller never has
    // to reap it.
    if (monitor != 0) _exit(monitor < 0 ? 1 : 0);
    pid_t service = ::fork();
    if (service == 0) {
      ::close(3);
      ::execve(argv[0], argv.data(), envp.data());
      // The pid is reported even if the program cannot be started; the exit file then holds 127.
      _exit(127);
    }
    // A failed fork sends -1, which the caller turns into an error.
    std::int32_t pid = service;
    if (::write(3, &pid, sizeof pid) != sizeof pid) {
    }
    ::close(3);
    if (service < 0) _exit(1);
    int status = 0;
    while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3, an end by signal 9 gives 137.
    long code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char text[24];
    append_decimal(exit_file.data() + exit_prefix.size(), service);
    std::memcpy(exit_tmp.data(), exit_file.c_str(), std::strlen(exit_file.c_str()));
    std::memcpy(exit_tmp.data() + std::strlen(exit_file.c_str()), ".new", 5);
    append_decimal(text, code);
    // Written whole under a temporary name, so a reader never sees half of it.
    int fd = ::open(exit_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
      ::close(fd);
      if (ok) ::rename(exit_tmp.c_str(), exit_file.c_str());
    }
    _exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(a, &status, 0) < 0 && errno == EINTR) {
  }
  std::int32_t pid = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  // A child that failed before writing closes the pipe's last write end, so the read returns 0 and
  // lands here.
  if (n != sizeof pid || pid <= 0) return fail(kErrorGenFailure);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace tovan::platform::detail
