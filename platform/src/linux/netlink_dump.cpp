/*
 * Sends a request to the kernel over a netlink socket and feeds each received chunk to a callback
 * until it returns true. The buffer is reused, so a chunk is valid only during that call.
 */
#include "netlink_dump.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace tovan::platform::linux_net {

NetlinkDumper::NetlinkDumper(int protocol)
    : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)), buf_(32768) {
  if (!socket_.valid()) return;
  const timeval wait{0, 200000};
  ::setsockopt(socket_.native(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

bool NetlinkDumper::dump(std::span<const std::uint8_t> request,
                         const std::function<bool(std::span<const std::uint8_t>)>& take) {
  if (!socket_.valid()) return false;
  // Left at zero, nl_pid addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.native(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return false;
  for (;;) {
    const auto n = ::recv(socket_.native(), buf_.data(), buf_.size(), 0);
    // A timed-out read lands here too.
    if (n <= 0) return false;
    if (take(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n)))) return true;
  }
}

}  // namespace tovan::platform::linux_net
