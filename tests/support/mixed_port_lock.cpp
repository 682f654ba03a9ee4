#include "mixed_port_lock.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tovan/app/connect/connect.hpp"

namespace tovan::testing {

namespace {

// Whether a listener could take the mixed port now.
bool port_free() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int one = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app::kMixedPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return bound;
}

// A holder that takes the lock again at once would starve another run that
// waits for it (a repeated test, the tests of the locked shard one after
// another): the next turn waits this long after the last one ended, longer
// than a waiter's pause between tries.
constexpr std::chrono::milliseconds kTurnGap{150};
constexpr std::chrono::milliseconds kRetryPause{50};

std::mutex holders_mu;
int holders = 0;
int lock_fd = -1;
std::optional<std::chrono::steady_clock::time_point> released_at;

}  // namespace

MixedPortLock::MixedPortLock(std::chrono::seconds patience) {
  std::lock_guard lock(holders_mu);
  if (holders > 0) {
    ++holders;
    return;
  }
  if (released_at) std::this_thread::sleep_until(*released_at + kTurnGap);
  // Close-on-exec: a helper service started meanwhile must not keep it.
  const int fd = ::open(TOVAN_MIXED_PORT_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string("mixed port lock: open: ") + std::strerror(errno));
  const auto until = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(std::string("mixed port lock: another test run kept ") + TOVAN_MIXED_PORT_LOCK +
                               ": " + std::strerror(error));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  // The last holder's core may still be on its way out.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port_free()) {
    if (std::chrono::steady_clock::now() >= settled) {
      ::close(fd);
      throw std::runtime_error("mixed port lock: port " + std::to_string(app::kMixedPort) +
                               " is held by a program that does not take the lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lock_fd = fd;
  holders = 1;
}

MixedPortLock::~MixedPortLock() {
  std::lock_guard lock(holders_mu);
  if (--holders > 0) return;
  ::close(lock_fd);  // drops the lock
  lock_fd = -1;
  released_at = std::chrono::steady_clock::now();
}

}  // namespace tovan::testing
