#pragma once
// A ControllerClient that records every call the way the real one sends it
// ("METHOD path", plus " <body>" where there is one) and answers from
// settings that tests change at any time; each operation can be told to fail
// its next calls. Safe to call from pool threads.
//
// FakeControllerFactory hands out one shared fake and records the address
// and secret of every core start.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovan/app/controller/controller_client.hpp"

namespace tovan::testing {

class FakeControllerClient final : public app::ControllerClient {
 public:
  using Error = app::ControllerError;

  // Operation names for fail_next: "version", "group", "select", "delay",
  // "connections", "reload_provider", "replace_config", "rule_set".
  void fail_next(const std::string& op, int times = 1,
                 Error error = Error{Error::Kind::Transport, 0, "connection refused"}) {
    std::lock_guard lock(mu_);
    failures_[op] = {times, std::move(error)};
  }
  // The next call of `op` throws, as a blocking job that fails outright does.
  void throw_next(const std::string& op) {
    std::lock_guard lock(mu_);
    throws_.insert(op);
  }
  // A line's delay; lines not set answer `default_delay` (nothing: no delay).
  void set_delay(const std::string& line, std::optional<std::uint32_t> delay) {
    std::lock_guard lock(mu_);
    delays_[line] = delay;
  }
  void set_default_delay(std::optional<std::uint32_t> delay) {
    std::lock_guard lock(mu_);
    default_delay_ = delay;
  }
  void set_group(G group) {
    std::lock_guard lock(mu_);
    group_ = std::move(group);
  }
  void set_connections(Snapshot s) {
    std::lock_guard lock(mu_);
    connections_ = std::move(s);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string selected() const {
    std::lock_guard lock(mu_);
    return selected_;
  }

  tl::expected<std::string, Error> version() override {
    if (auto e = record("version", "GET /version")) return tl::unexpected(*e);
    return std::string(R"({"meta":true,"version":"fake"})");
  }
  tl::expected<G, Error> proxy_group(std::string_view group) override {
    if (auto e = record("group", fmt::format("GET /proxies/{}", app::encode_path_segment(group))))
      return tl::unexpected(*e);
    std::lock_guard lock(mu_);
    return group_;
  }
  bool select_proxy(std::string_view line) override {
    if (record("select", fmt::format("PUT /proxies/{} {{\"name\":\"{}\"}}", app::kMainGroup, line))) return false;
    std::lock_guard lock(mu_);
    selected_ = std::string(line);
    return true;
  }
  std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view url,
                                                std::uint32_t timeout_ms) override {
    if (record("delay", fmt::format("GET /providers/proxies/{}/{}/healthcheck?url={}&timeout={}", app::kNodeProvider,
                                    app::encode_path_segment(line), app::encode_query_value(url), timeout_ms)))
      return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = delays_.find(std::string(line));
    return it == delays_.end() ? default_delay_ : it->second;
  }
  tl::expected<Snapshot, Error> connections() override {
    if (auto e = record("connections", "GET /connections")) return tl::unexpected(*e);
    std::lock_guard lock(mu_);
    return connections_;
  }
  tl::expected<void, Error> reload_provider() override {
    if (auto e = record("reload_provider", fmt::format("PUT /providers/proxies/{}", app::kNodeProvider)))
      return tl::unexpected(*e);
    return {};
  }
  tl::expected<void, Error> replace_config(std::string_view config) override {
    if (auto e = record("replace_config", fmt::format("PUT /configs?force=false {}", config))) return tl::unexpected(*e);
    return {};
  }
  tl::expected<void, Error> refresh_rule_set(std::string_view name) override {
    if (auto e = record("rule_set", fmt::format("PUT /providers/rules/{}", app::encode_query_value(name))))
      return tl::unexpected(*e);
    return {};
  }

 private:
  std::optional<Error> record(const std::string& op, std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (throws_.erase(op) > 0) throw std::runtime_error(op + " threw");
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.first == 0) return std::nullopt;
    --it->second.first;
    return it->second.second;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<int, Error>> failures_;
  std::set<std::string> throws_;
  std::map<std::string, std::optional<std::uint32_t>> delays_;
  std::optional<std::uint32_t> default_delay_ = 50;
  G group_{{"t-0000000000"}};
  Snapshot connections_;
  std::string selected_;
};

class FakeControllerFactory {
 public:
  std::shared_ptr<FakeControllerClient> client = std::make_shared<FakeControllerClient>();

  app::ControllerFactory factory() {
    return [this](std::string address, std::string secret) -> app::ControllerClientPtr {
      std::lock_guard lock(mu_);
      starts_.emplace_back(std::move(address), std::move(secret));
      return client;
    };
  }
  // (address, secret) of every client made.
  std::vector<std::pair<std::string, std::string>> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> starts_;
};

}  // namespace tovan::testing
