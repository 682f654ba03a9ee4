#include "mixed_port_lock.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "tovan/app/connect/connect.hpp"
#include "tovan/platform/file_lock.hpp"

namespace tovan::testing {

namespace {

// Whether a listener could take the mixed port now.
bool port_free() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  std::error_code ec;
  probe.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
#ifndef _WIN32
  // A closed core's connections in TIME_WAIT do not hold the port; on
  // Windows the same option would bind over a live listener.
  probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
  probe.bind({asio::ip::address_v4::loopback(), app::kMixedPort}, ec);
  return !ec;
}

// A holder that takes the lock again at once would starve another run that
// waits for it (a repeated test, the tests of the locked shard one after
// another): the next turn waits this long after the last one ended, longer
// than a waiter's pause between tries.
constexpr std::chrono::milliseconds kTurnGap{150};
constexpr std::chrono::milliseconds kRetryPause{50};

std::mutex holders_mu;
int holders = 0;
platform::FileLock held;
std::optional<std::chrono::steady_clock::time_point> released_at;

}  // namespace

MixedPortLock::MixedPortLock(std::chrono::seconds patience) {
  std::lock_guard lock(holders_mu);
  if (holders > 0) {
    ++holders;
    return;
  }
  if (released_at) std::this_thread::sleep_until(*released_at + kTurnGap);
  // Not inherited: a helper service started meanwhile must not keep it.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    auto taken = platform::FileLock::try_acquire(TOVAN_MIXED_PORT_LOCK, platform::LockKind::Exclusive, 0644);
    if (taken) {
      held = std::move(*taken);
      break;
    }
    if (taken.error() != std::errc::operation_would_block || std::chrono::steady_clock::now() >= until)
      throw std::runtime_error(std::string("mixed port lock: another test run kept ") + TOVAN_MIXED_PORT_LOCK +
                               ": " + taken.error().message());
    std::this_thread::sleep_for(kRetryPause);
  }
  // The last holder's core may still be on its way out.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port_free()) {
    if (std::chrono::steady_clock::now() >= settled) {
      held.release();
      throw std::runtime_error("mixed port lock: port " + std::to_string(app::kMixedPort) +
                               " is held by a program that does not take the lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  holders = 1;
}

MixedPortLock::~MixedPortLock() {
  std::lock_guard lock(holders_mu);
  if (--holders > 0) return;
  held.release();
  released_at = std::chrono::steady_clock::now();
}

}  // namespace tovan::testing
