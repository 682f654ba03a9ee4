/*
 * Listens on a free loopback port and plays scripted replies to HTTP clients. The accept thread
 * starts a worker per connection; the worker parses the request, records it, picks the newest
 * matching handler and writes the reply that handler returns. One mutex guards the routes, the
 * recorded requests, the sockets and the stop flag, but handlers and socket traffic run outside
 * it. A request that matches no route gets 404, so routes go in before the client connects.
 */
#pragma once
// A plain-HTTP/1.1 server on 127.0.0.1 for the HTTP clients' tests, on Asio
// alone so that it builds for both systems (Debian's cpp-httplib is a shared
// library with no MinGW build). One request per connection, each on its own
// thread, answered as scripted: delays, chunked bodies, bodies cut short and
// held open. Waits end when the server stops, so no test sits one out.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "tovan/core/subscription.hpp"

namespace tovan::testing {

using PlainHeaders = HttpHeaders;

struct PlainRequest {
  std::string method;
  std::string target;  // path and query
  std::string path;    // without the query
  PlainHeaders headers;
  std::string body;
  bool has(std::string_view name) const { return first_header(headers, name).has_value(); }
  // Gives an empty string for a missing header as well as for an empty one; has() tells the two
  // apart.
  std::string header(std::string_view name) const { return first_header(headers, name).value_or(""); }
};

struct PlainReply {
  PlainReply() = default;
  PlainReply(int status_, PlainHeaders headers_, std::string body_)
      : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

  int status = 200;
  PlainHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer starts
  bool chunked = false;
  // Also the size of each write when the body is not chunked; 0 counts as 1.
  std::size_t chunk_size = 16'384;
  // Only this many body bytes go out; then the connection closes, or with
  // `hold` stays open and silent until the server stops.
  std::optional<std::size_t> cut_after;
  bool hold = false;
};

class PlainHttpServer {
 public:
  using Handler = std::function<PlainReply(const PlainRequest&)>;

  PlainHttpServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // Port 0 lets the system choose, so the real number is read back before the thread starts;
    // port_ does not change afterwards and is read without the lock.
    port_ = acceptor_.local_endpoint().port();
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~PlainHttpServer() {
    {
      // Set under the mutex so that a thread about to sleep in wait() cannot miss the notify.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // A connection of our own wakes the blocked accept.
    {
      asio::error_code ec;
      asio::ip::tcp::socket wake(io_);
      wake.connect({asio::ip::address_v4::loopback(), port_}, ec);
      // Joined before the workers are collected: with the accept thread gone, no worker or socket
      // can be added.
      accepter_.join();
    }
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        asio::error_code ec;
        // Unblocks a worker stuck reading or writing on this connection, which the join below
        // would otherwise wait for.
        c->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
      workers.swap(workers_);
    }
    // Joined without the mutex, since a worker may still need it in answer() or wait().
    for (auto& w : workers) w.join();
  }
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  // An exact path for one method, or every request with `any`. Later routes win.
  void route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_.insert(routes_.begin(), Route{method, path, std::move(handler)});
  }
  void any(Handler handler) { route("", "", std::move(handler)); }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<PlainRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t requests_to(std::string_view path) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const PlainRequest& r) { return r.path == path; }));
  }
  // Waits `d`, or less when the server stops.
  void wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Returns at once when the server is already stopping. A handler may call this, as it runs
    // without the mutex.
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  struct Route {
    std::string method;  // empty: any request
    std::string path;
    Handler handler;
  };
  using Socket = asio::ip::tcp::socket;

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<Socket>(io_);
      asio::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard lock(mu_);
      // The destructor's own connection ends here, as does a client accepted after the flag was
      // set.
      if (stopping_) return;
      if (ec) continue;
      conns_.push_back(socket);
      workers_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  std::optional<PlainRequest> read_request(Socket& socket) {
    std::string data;
    asio::error_code ec;
    // May take in body bytes behind the blank line; head_size counts only the head with its four
    // closing bytes.
    const std::size_t head_size = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    PlainRequest req;
    std::string_view head(data.data(), head_size - 4);
    std::string_view line = head.substr(0, head.find("\r\n"));
    // Without headers no CRLF follows the request line once those four bytes are cut, so the min
    // keeps the removal within the view.
    head.remove_prefix(std::min(head.size(), line.size() + 2));
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the target /a?b=1 and the path
    // /a.
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.path = req.target.substr(0, req.target.find('?'));
    while (!head.empty()) {
      std::string_view h = head.substr(0, head.find("\r\n"));
      head.remove_prefix(std::min(head.size(), h.size() + 2));
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    std::size_t length = 0;
    if (req.has("Content-Length")) length = std::stoul(req.header("Content-Length"));
    req.body = data.substr(head_size);
    if (req.body.size() < length) {
      const std::size_t have = req.body.size();
      req.body.resize(length);
      asio::read(socket, asio::buffer(req.body.data() + have, length - have), ec);
      if (ec) return std::nullopt;
    }
    // Drops bytes past the declared length; without Content-Length the body ends up empty.
    req.body.resize(length);
    return req;
  }

  PlainReply answer(const PlainRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a handler that calls requests() finds its own request
      // there.
      requests_.push_back(req);
      for (const auto& r : routes_) {
        if (r.method.empty() || (r.method == req.method && r.path == req.path)) {
          handler = r.handler;
          break;
        }
      }
    }
    return handler ? handler(req) : PlainReply{404, {}, "not found"};
  }

  void serve(Socket& socket) {
    auto req = read_request(socket);
    if (!req) return;
    PlainReply reply = answer(*req);
    if (reply.delay.count() > 0) wait(reply.delay);
    std::string head = fmt::format("HTTP/1.1 {} Scripted\r\n", reply.status);
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // The full body's size even when cut_after sends less, which is how the client can tell that
      // the body was cut.
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    head += "Connection: close\r\n\r\n";
    asio::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    const bool bodiless = req->method == "HEAD" || reply.status == 204 || reply.status == 304;
    const std::size_t limit = bodiless ? 0 : std::min(reply.cut_after.value_or(reply.body.size()), reply.body.size());
    const std::size_t step = std::max<std::size_t>(reply.chunk_size, 1);
    // A 40,000-byte body at the default size goes out as 16,384, 16,384 and 7,232 bytes.
    for (std::size_t at = 0; at < limit && !ec; at += step) {
      std::string_view piece = std::string_view(reply.body).substr(at, std::min(step, limit - at));
      if (reply.chunked) {
        asio::write(socket, asio::buffer(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)), ec);
      } else {
        asio::write(socket, asio::buffer(piece.data(), piece.size()), ec);
      }
    }
    if (reply.cut_after && reply.hold) wait(std::chrono::hours(1));
    // Only a complete chunked body gets the closing chunk; without it the client sees a cut one as
    // unfinished.
    if (reply.chunked && !reply.cut_after && !bodiless) asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
    socket.shutdown(Socket::shutdown_send, ec);
    // Lets the client read the whole answer before the close.
    char sink[256];
    while (!ec) socket.read_some(asio::buffer(sink), ec);
  }

  // Never run, as the server makes blocking calls only. Declared first so that it outlives the
  // acceptor and the sockets.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<PlainRequest> requests_;
  std::vector<std::shared_ptr<Socket>> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tovan::testing
