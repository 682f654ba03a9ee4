#pragma once
// Raw HTTP/1.1 exchanges on loopback connections, byte for byte as a test
// writes them, on Asio alone so that they run on both systems.

#include <chrono>
#include <string>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace tovan::testing {

// Sends `bytes` on a new connection, after `pause` reads what comes until
// the peer closes, for at most 10 s; empty when nothing listens.
inline std::string talk(int port, const std::string& bytes,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return "";
  asio::write(socket, asio::buffer(bytes), ec);
  std::this_thread::sleep_for(pause);
  std::string answer;
  asio::async_read(socket, asio::dynamic_buffer(answer), [](asio::error_code, std::size_t) {});
  io.run_for(std::chrono::seconds(10));
  return answer;
}

// The answer's status, 0 when it is no HTTP answer.
inline int status_of(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

inline std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace tovan::testing
