/*
 * Keeps an on flag and a port in memory and logs calls as text, so a test can check both the final
 * state and the order of calls. Setting turns the flag on, restoring turns it off, and the
 * ownership answer is worked out from flag and port unless a test forces one. One mutex covers all
 * of it, so a test may look while other threads call.
 */
#pragma once
// System proxy for tests: records every call, fails on command.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovan/platform/system_proxy.hpp"

namespace tovan::testing {

class FakeSystemProxy final : public platform::SystemProxy {
 public:
  // "set 17890", "restore", "is_ours 17890", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches the whole text, port included: "set 17890" is counted for that text, not for a bare
  // "set".
  int count(const std::string& call) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  void fail_set(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    set_error_ = std::move(error);
  }
  // Forces the ownership answer; otherwise it follows set and restore.
  void answer_ownership(std::optional<platform::ProxyOwnership> answer) {
    std::lock_guard lock(mu_);
    forced_ = answer;
  }
  // Another program writes its own proxy settings over ours.
  void changed_by_other_program() {
    std::lock_guard lock(mu_);
    on_ = false;
  }
  bool pointing_at_core() const {
    std::lock_guard lock(mu_);
    return on_;
  }

  tl::expected<void, std::string> set_system_proxy(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("set {}", port));
    // The attempt is already recorded, and a failure leaves flag and port as they were. The error
    // stays until fail_set is given none.
    if (set_error_) return tl::unexpected(*set_error_);
    on_ = true;
    port_ = port;
    return {};
  }
  void restore_system_proxy() override {
    std::lock_guard lock(mu_);
    calls_.push_back("restore");
    on_ = false;
  }
  platform::ProxyOwnership system_proxy_is_ours(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("is_ours {}", port));
    if (forced_) return *forced_;
    // After a set to 17890, asking about 17890 gives Ours and 17891 gives NotOurs. A restore
    // clears only the flag, which is enough for NotOurs.
    return on_ && port_ == port ? platform::ProxyOwnership::Ours : platform::ProxyOwnership::NotOurs;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::string> set_error_;
  std::optional<platform::ProxyOwnership> forced_;
  bool on_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace tovan::testing
