#pragma once
// Dump requests to the kernel over netlink (the neighbour table, the sockets
// listening on a port).

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tovan/platform/file_handle.hpp"

namespace tovan::platform::linux_net {

class NetlinkDumper {
 public:
  explicit NetlinkDumper(int protocol);
  bool valid() const { return socket_.valid(); }
  // Sends `request` and hands each chunk of the answer to `take` until it
  // returns true (the dump ended). False when the send or a read fails; a
  // kernel that never ends the dump holds the caller 200 ms per read at most.
  bool dump(std::span<const std::uint8_t> request, const std::function<bool(std::span<const std::uint8_t>)>& take);

  template <class Request>
  bool dump(const Request& request, const std::function<bool(std::span<const std::uint8_t>)>& take) {
    return dump(std::span(reinterpret_cast<const std::uint8_t*>(&request), sizeof request), take);
  }

 private:
  FileHandle socket_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace tovan::platform::linux_net
