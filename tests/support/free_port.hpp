#pragma once
// A loopback TCP port that was free a moment ago: nothing listens on it.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tovan::testing {

inline int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace tovan::testing
