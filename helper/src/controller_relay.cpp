// The relay's sessions: one coroutine per connection, one request each,
// every step under a deadline that closes both sockets.

#include "tovan/helper/controller_relay.hpp"

#include <atomic>
#include <exception>
#include <list>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "tovan/helper/controller_http.hpp"
#include "tovan/platform/overlapped_pipe.hpp"

namespace tovan::helper {

using asio::ip::tcp;
#ifdef _WIN32
// The core's own controller is a named pipe.
using CoreStream = asio::windows::stream_handle;
#else
// The core's own controller is a Unix socket.
using Unix = asio::local::stream_protocol;
using CoreStream = Unix::socket;
#endif

namespace {

// One connection and the core connection made for it.
struct Conn {
  tcp::socket client;
  CoreStream core;
  asio::steady_timer deadline;
  // Its place among the connections that have not shown the secret, while
  // it is one of them.
  std::optional<std::list<Conn*>::iterator> unproven;
  explicit Conn(tcp::socket c) : client(std::move(c)), core(client.get_executor()), deadline(client.get_executor()) {}
};

// The operation under way on either socket then ends with an error.
void close_both(Conn& conn) {
  std::error_code ignored;
  conn.client.close(ignored);
  conn.core.close(ignored);
}

// Closes both sockets when the step under way takes too long. The timer's
// handler may run after the session ended, so it holds the connection weakly.
void arm(const std::shared_ptr<Conn>& conn, std::chrono::milliseconds after) {
  conn->deadline.expires_after(after);
  conn->deadline.async_wait([weak = std::weak_ptr<Conn>(conn)](std::error_code ec) {
    auto c = weak.lock();
    if (ec || !c) return;  // moved on, or the session is over
    close_both(*c);
  });
}

asio::awaitable<void> send_all(tcp::socket& client, const std::string& bytes) {
  std::error_code ec;
  co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Connects `core` to the core's own controller.
asio::awaitable<std::error_code> connect_core(CoreStream& core, const std::filesystem::path& channel) {
  std::error_code ec;
#ifdef _WIN32
  // Opening a local pipe does not wait: it finds a free instance or fails.
  // Between two callers the core has none free for a moment (busy), so a
  // pipe's client tries again for a while.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0;; ++attempt) {
    auto handle = platform::open_overlapped_pipe(channel.string());
    if (handle) {
      core.assign(*handle, ec);
      break;
    }
    if (handle.error().code != platform::kErrorPipeBusy || attempt == 100)
      co_return std::error_code(static_cast<int>(handle.error().code), asio::error::get_system_category());
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
#else
  const Unix::endpoint endpoint(channel.string());
  co_await core.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
#endif
  co_return ec;
}

// The end of the core's answer: the core closes its side.
bool answer_ended(const std::error_code& ec) {
#ifdef _WIN32
  // A pipe's server that closes shows as a broken pipe, one that
  // disconnects as a pipe no longer connected.
  constexpr int kPipeNotConnected = 233;
  if (ec == asio::error::broken_pipe || ec == std::error_code(kPipeNotConnected, asio::error::get_system_category()))
    return true;
#endif
  return ec == asio::error::eof;
}

}  // namespace

struct ControllerRelay::Impl {
  // Declared before the io context: the sessions it still holds when it
  // goes count themselves out here.
  RelaySettings settings;
  std::list<Conn*> unproven;  // oldest first
  std::size_t proven = 0;     // calls under way that showed the secret
  std::atomic<bool> core_up{false};
  std::atomic<bool> reported_port{false};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::thread thread;

  asio::awaitable<void> accept_loop();
  void end_oldest_unproven();
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  asio::awaitable<std::optional<HttpRefusal>> relay(const std::shared_ptr<Conn>& conn, const RequestHead& head,
                                                    std::string body);
  bool mixed_port_ready();
  asio::awaitable<bool> core_ready(const std::shared_ptr<Conn>& conn);
};

asio::awaitable<void> ControllerRelay::Impl::accept_loop() {
  while (acceptor.is_open()) {
    std::error_code ec;
    tcp::socket client = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::connection_aborted) continue;  // a client that went away before it was taken
      // Out of descriptors or memory: retrying at once would spin while the
      // shortage lasts.
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      std::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(client));
    if (!unproven.empty() && unproven.size() >= settings.max_unproven) end_oldest_unproven();
    conn->unproven = unproven.insert(unproven.end(), conn.get());
    // A fault in one call ends that call, not the relay.
    asio::co_spawn(io, session(std::move(conn)), [this](std::exception_ptr fault) {
      if (!fault || !settings.report) return;
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        settings.report(fmt::format("relay: a call failed: {}", e.what()));
      } catch (...) {
        settings.report("relay: a call failed");
      }
    });
  }
}

// Whoever holds the connections without the secret makes room for the
// newest, which may be the application's.
void ControllerRelay::Impl::end_oldest_unproven() {
  Conn* oldest = unproven.front();
  unproven.pop_front();
  oldest->unproven.reset();
  close_both(*oldest);
}

bool ControllerRelay::Impl::mixed_port_ready() {
  if (core_up) return true;
  if (!settings.core_serves_mixed_port || settings.core_serves_mixed_port()) {
    core_up = true;
    return true;
  }
  return false;
}

// Whether the core holds its mixed port and takes calls on its socket, then
// connected on `conn->core`. A core within its start grace is waited for.
asio::awaitable<bool> ControllerRelay::Impl::core_ready(const std::shared_ptr<Conn>& conn) {
  const auto until = started + settings.start_grace;
  asio::steady_timer pause(io);
  while (true) {
    if (mixed_port_ready()) {
      std::error_code ec = co_await connect_core(conn->core, settings.core_socket);
      if (!ec) co_return true;
      conn->core.close(ec);
    }
    if (std::chrono::steady_clock::now() + settings.ready_poll > until) co_return false;
    pause.expires_after(settings.ready_poll);
    std::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> ControllerRelay::Impl::session(std::shared_ptr<Conn> conn) {
  struct Turn {
    Impl& impl;
    Conn& conn;
    bool proven = false;
    ~Turn() {
      if (conn.unproven) impl.unproven.erase(*conn.unproven);
      if (proven) --impl.proven;
    }
  } turn{*this, *conn};
  tcp::socket& client = conn->client;
  arm(conn, settings.head_timeout);

  std::string bytes;
  std::optional<tl::expected<ReceivedHead, HttpRefusal>> received;
  char chunk[4096];
  while (!(received = received_head(bytes))) {
    std::error_code ec;
    std::size_t n = co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // gone, too slow, or ended for a newer connection
    bytes.append(chunk, n);
  }
  if (!conn->unproven) co_return;  // ended for a newer connection as its head came
  std::optional<HttpRefusal> refusal;
  if (!*received) refusal = received->error();
  else if (!authorized((*received)->head.authorization, settings.secret)) refusal = HttpRefusal{401, "Unauthorized"};
  else if (proven >= settings.max_sessions) refusal = HttpRefusal{503, "too many calls under way"};
  else {
    unproven.erase(*conn->unproven);
    conn->unproven.reset();
    ++proven;
    turn.proven = true;
  }
  if (!refusal && !relayed_call((*received)->head.method, (*received)->head.target))
    refusal = HttpRefusal{403, "not a call of the application"};
  if (!refusal) {
    arm(conn, settings.client_timeout);
    const RequestHead& head = (*received)->head;
    std::string body = bytes.substr((*received)->body_at);
    if (body.size() > head.content_length) {
      refusal = HttpRefusal{400, "bad request"};  // a second request on the same connection
    } else {
      std::error_code ec;
      const std::size_t missing = head.content_length - body.size();
      body.resize(head.content_length);
      co_await asio::async_read(client, asio::buffer(body.data() + body.size() - missing, missing),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto forwarding = relay(conn, head, std::move(body));
      refusal = co_await std::move(forwarding);
    }
  }
  if (refusal) {
    arm(conn, turn.proven ? settings.client_timeout : settings.head_timeout);
    const std::string answer = refusal_answer(*refusal);
    co_await send_all(client, answer);
  }
  conn->deadline.cancel();
  std::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<std::optional<HttpRefusal>> ControllerRelay::Impl::relay(const std::shared_ptr<Conn>& conn,
                                                                         const RequestHead& head, std::string body) {
  CoreStream& core = conn->core;
  if (head.method == "PUT" && path_of(head.target) == "/configs") {
    auto checked = checked_configs_body(body, settings.core_socket);
    if (!checked) co_return checked.error();
    body = std::move(*checked);
  }
  std::error_code ec;
  if (path_of(head.target) == "/version" && !core_up) {
    const bool ready = co_await core_ready(conn);
    if (!mixed_port_ready()) {
      if (!reported_port.exchange(true) && settings.report)
        settings.report("core: the core does not hold its mixed port; another program may have it");
      co_return HttpRefusal{503, "the core does not hold its mixed port"};
    }
    if (!ready) co_return HttpRefusal{502, "the core does not answer"};
    arm(conn, settings.core_timeout);
  } else {
    arm(conn, settings.core_timeout);
    ec = co_await connect_core(core, settings.core_socket);
    if (ec) co_return HttpRefusal{502, "the core does not answer"};
  }
  const std::string request = core_request(head, body);
  co_await asio::async_write(core, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HttpRefusal{502, "the core does not answer"};

  std::string answer;
  char chunk[16384];
  while (true) {
    std::size_t n = co_await core.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    answer.append(chunk, n);
    if (answer_ended(ec)) break;
    if (ec) co_return HttpRefusal{504, "the core did not answer in time"};
    if (answer.size() > kMaxCoreAnswer) co_return HttpRefusal{502, "the core's answer is too large"};
  }
  auto parsed = parse_core_answer(answer);
  if (!parsed) co_return HttpRefusal{502, "the core's answer is unreadable: " + parsed.error()};

  arm(conn, settings.client_timeout);
  const std::string relayed = relay_answer(parsed->status, parsed->content_type, parsed->body);
  co_await send_all(conn->client, relayed);
  co_return std::nullopt;
}

ControllerRelay::ControllerRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<ControllerRelay>, std::string> ControllerRelay::start(RelaySettings settings) {
#ifndef _WIN32
  // The room of a Unix socket address (sun_path) with its closing zero.
  constexpr std::size_t kMaxSocketPath = 107;
  if (settings.core_socket.string().size() > kMaxSocketPath)
    return tl::unexpected(fmt::format("controller socket path too long: {}", settings.core_socket.string()));
#endif
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  std::error_code ec;
  const auto address = asio::ip::make_address(impl->settings.host, ec);
  if (ec) return tl::unexpected(fmt::format("controller address {}: {}", impl->settings.host, ec.message()));
  const tcp::endpoint endpoint(address, impl->settings.port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // The address is reused as any server's is (a socket of an earlier relay
  // may linger); a listener of another program still makes the bind fail.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(fmt::format("controller port {} unavailable: {}", impl->settings.port, ec.message()));
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ControllerRelay>(new ControllerRelay(std::move(impl)));
}

ControllerRelay::~ControllerRelay() {
  asio::post(impl_->io, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ControllerRelay::port() const {
  std::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace tovan::helper
