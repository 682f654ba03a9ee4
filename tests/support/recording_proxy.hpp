#pragma once
// A proxy on a free loopback port that notes each request's first line and
// refuses it: shows which requests went through a proxy and how they asked.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace tovan::testing {

// Accepts proxy requests, notes their first line and refuses them.
class RecordingProxy {
 public:
  RecordingProxy() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::string head;
  };
  void accept() {
    auto conn = std::make_shared<Conn>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](asio::error_code ec) {
      if (ec) return;
      asio::async_read_until(conn->socket, asio::dynamic_buffer(conn->head), "\r\n\r\n",
                             [this, conn](asio::error_code, std::size_t) {
                               {
                                 std::lock_guard lock(mu_);
                                 lines_.push_back(conn->head.substr(0, conn->head.find("\r\n")));
                               }
                               static const std::string refusal =
                                   "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                               asio::async_write(conn->socket, asio::buffer(refusal),
                                                 [conn](asio::error_code, std::size_t) {});
                             });
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tovan::testing
