/*
 * Hands out clients that all lead back to their factory, where one function logs the request, runs
 * the hook, picks a reply and plays it into the caller's sink. A queued reply for the URL goes
 * first, then the fixed one, and a URL with neither fails to connect. The mutex is held only
 * around the stored data, so hooks and sinks can call back into the fake. The factory must outlive
 * its clients, which keep a plain reference to it.
 */
#pragma once
// In-memory HTTP for engine tests: replies scripted per URL, every request
// recorded with the options of the client that sent it, builds and
// transfers that fail on command.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovan/app/http/http_client.hpp"

namespace tovan::testing {

struct FakeHttpReply {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::vector<std::string> chunks;
  // When set, the status, headers and chunks are ignored and the sink is never called.
  std::optional<app::TransportError> fail;             // before any answer
  std::optional<app::TransportError> fail_after_body;  // once the chunks are out

  static FakeHttpReply ok(std::string body, HttpHeaders headers = {}) {
    return FakeHttpReply{200, std::move(headers), {std::move(body)}, {}, {}};
  }
  static FakeHttpReply with_status(std::uint16_t status, std::string body = {}) {
    // An empty body makes one empty chunk, which is skipped on sending, so the sink sees only the
    // head.
    return FakeHttpReply{status, {}, {std::move(body)}, {}, {}};
  }
  static FakeHttpReply failure(app::TransportError kind) {
    FakeHttpReply r;
    r.fail = kind;
    return r;
  }
};

struct FakeHttpCall {
  app::HttpClientOptions options;
  app::HttpRequest request;
};

class FakeHttp final : public app::HttpClientFactory {
 public:
  // The reply for every request to `url` that no queued reply answers.
  void on(const std::string& url, FakeHttpReply reply) {
    std::lock_guard lock(mu_);
    fixed_[url] = std::move(reply);
  }
  // Replies used once each, in order, before the fixed one.
  void once(const std::string& url, FakeHttpReply reply) {
    std::lock_guard lock(mu_);
    queued_[url].push_back(std::move(reply));
  }
  // Clients of this route can no longer be built.
  void fail_builds(app::ProxyRoute route, bool fail = true) {
    std::lock_guard lock(mu_);
    // Affects later builds only; clients already made for the route keep sending.
    if (fail) failing_routes_.insert(route); else failing_routes_.erase(route);
  }
  // Runs inside every send, before the reply is chosen (outside the lock).
  void on_send(std::function<void(const FakeHttpCall&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<FakeHttpCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<app::HttpClientOptions> builds() const {
    std::lock_guard lock(mu_);
    return builds_;
  }
  std::size_t calls_to(const std::string& url) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // Adds 1 for each exact match of the whole URL, query included.
    for (const auto& c : calls_) n += c.request.url == url;
    return n;
  }

  std::shared_ptr<app::HttpClient> make(const app::HttpClientOptions& options) override {
    std::lock_guard lock(mu_);
    // A refused build returns null before it is recorded, so builds() lists only the clients that
    // were made.
    if (failing_routes_.count(options.route)) return nullptr;
    builds_.push_back(options);
    return std::make_shared<Client>(*this, options);
  }

 private:
  class Client final : public app::HttpClient {
   public:
    Client(FakeHttp& owner, app::HttpClientOptions options) : owner_(owner), options_(std::move(options)) {}
    tl::expected<app::HttpResult, app::HttpFailure> send(const app::HttpRequest& req,
                                                        app::HttpBodySink& sink) override {
      return owner_.answer(FakeHttpCall{options_, req}, sink);
    }

   private:
    FakeHttp& owner_;
    app::HttpClientOptions options_;
  };

  tl::expected<app::HttpResult, app::HttpFailure> answer(FakeHttpCall call, app::HttpBodySink& sink) {
    std::function<void(const FakeHttpCall&)> hook;
    // Stays in force when the URL has no reply, so a request that a test did not plan shows up as
    // a connection failure.
    FakeHttpReply reply = FakeHttpReply::failure(app::TransportError::Connect);
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      hook = hook_;
    }
    // Runs after the call is logged and before a reply is chosen, so a hook can use once() to
    // answer this same request.
    if (hook) hook(call);
    {
      std::lock_guard lock(mu_);
      // Creates an empty queue for a new URL, which counts as nothing queued. After on(url, B) and
      // once(url, A), the first request gets A and later ones get B.
      auto& q = queued_[call.request.url];
      if (!q.empty()) {
        reply = std::move(q.front());
        q.pop_front();
      } else if (auto it = fixed_.find(call.request.url); it != fixed_.end()) {
        // Copied, not moved, because the fixed reply has to serve again.
        reply = it->second;
      }
    }
    if (reply.fail) return tl::unexpected(app::HttpFailure{*reply.fail, false, "scripted"});
    app::HttpResult result;
    result.head = app::HttpResponseHead{reply.status, reply.headers};
    // A sink that declines ends the transfer as a success marked stopped, not as a failure, and
    // fail_after_body is then never reached.
    if (!sink.on_head(result.head)) {
      result.stopped = true;
      return result;
    }
    for (const auto& chunk : reply.chunks) {
      // Keeps empty chunks from the sink.
      if (chunk.empty()) continue;
      if (!sink.on_chunk(chunk)) {
        result.stopped = true;
        return result;
      }
    }
    // The flag is true here, after the head and chunks went out, and false for a failure before
    // any answer.
    if (reply.fail_after_body) return tl::unexpected(app::HttpFailure{*reply.fail_after_body, true, "scripted"});
    return result;
  }

  mutable std::mutex mu_;
  std::map<std::string, FakeHttpReply> fixed_;
  std::map<std::string, std::deque<FakeHttpReply>> queued_;
  std::set<app::ProxyRoute> failing_routes_;
  std::function<void(const FakeHttpCall&)> hook_;
  std::vector<FakeHttpCall> calls_;
  std::vector<app::HttpClientOptions> builds_;
};

// Hands out the given ports in order, then none.
class FakeLocalPorts final : public app::LocalPorts {
 public:
  explicit FakeLocalPorts(std::vector<std::uint16_t> ports = {}) : ports_(ports.begin(), ports.end()) {}
  void push(std::uint16_t port) {
    std::lock_guard lock(mu_);
    ports_.push_back(port);
  }
  void clear() {
    std::lock_guard lock(mu_);
    ports_.clear();
  }
  std::optional<std::uint16_t> free_local_port() override {
    std::lock_guard lock(mu_);
    // Given 41001 and 41002, the third call returns nothing until a test pushes another port.
    if (ports_.empty()) return std::nullopt;
    auto p = ports_.front();
    ports_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::deque<std::uint16_t> ports_;
};

}  // namespace tovan::testing
