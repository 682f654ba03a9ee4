/*
 * Plays both the helper's pipe and its service from stored answers. A pipe call is logged, runs
 * the test's hook, then takes the oldest scripted answer or, when none is left, the default.
 * Service calls read a stored state, which a successful start or install can move to Running. One
 * mutex guards it all, and tests get copies of the logs, so they can read them while calls go on.
 */
#pragma once
// A HelperClient that records every call and answers from a script, so the
// engine's flows can be driven through each helper outcome. Safe to call
// from pool threads.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovan/app/helper/helper_client.hpp"

namespace tovan::testing {

class FakeHelperClient final : public app::HelperClient {
 public:
  using PipeResult = tl::expected<Response, app::PipeError>;

  // A refusal is still a reply that arrived, like this one; only os() makes the pipe call itself
  // fail.
  static Response ok(bool running = false) { return Response{true, std::nullopt, kHelperProto, std::nullopt, running}; }
  static Response refused(std::string error) { return Response{false, std::move(error), kHelperProto, std::nullopt, false}; }
  static app::PipeError os(std::int32_t code) { return app::PipeError{code, fmt::format("os error {}", code)}; }

  // Answers of the next pipe calls, in order; afterwards `default_reply`.
  void script(std::initializer_list<PipeResult> replies) {
    std::lock_guard lock(mu_);
    // Adds to what is still queued: after script({refused("x"), ok(true)}), two calls take those
    // and a third gets the default.
    replies_.insert(replies_.end(), replies.begin(), replies.end());
  }
  void set_default_reply(PipeResult r) {
    std::lock_guard lock(mu_);
    default_reply_ = std::move(r);
  }
  void set_service_state(HelperServiceState s) {
    std::lock_guard lock(mu_);
    service_ = s;
  }
  void set_start_result(bool started) {
    std::lock_guard lock(mu_);
    start_result_ = started;
  }
  // A successful start makes the service Running.
  void set_install_result(tl::expected<void, HelperLaunchOutcome> r) {
    std::lock_guard lock(mu_);
    install_result_ = std::move(r);
  }
  // Runs inside every pipe call before it answers (e.g. to move a clock).
  void on_call(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  // "call <op>", "query", "start", "install <path>", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::chrono::milliseconds> reply_limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

  PipeResult call(const Request& request, std::chrono::milliseconds reply_limit, std::stop_token) override {
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("call " + op_name(request));
      requests_.push_back(request);
      limits_.push_back(reply_limit);
      // Copied so that the hook can run unlocked. The mutex is not recursive, and a hook that
      // calls a setter of this fake would otherwise deadlock.
      hook = hook_;
    }
    if (hook) hook(request);
    // The answer is picked after the hook, which can therefore still script the reply to this very
    // call.
    std::lock_guard lock(mu_);
    if (replies_.empty()) return default_reply_;
    auto r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  HelperServiceState query_service() override {
    std::lock_guard lock(mu_);
    calls_.push_back("query");
    return service_;
  }
  bool start_service() override {
    std::lock_guard lock(mu_);
    calls_.push_back("start");
    // Only a stopped service changes state; from any other state the result is returned and the
    // state stays.
    if (start_result_ && service_ == HelperServiceState::Stopped) service_ = HelperServiceState::Running;
    return start_result_;
  }
  tl::expected<void, HelperLaunchOutcome> install_elevated(const std::string& helper_path) override {
    std::lock_guard lock(mu_);
    calls_.push_back("install " + helper_path);
    if (install_result_) service_ = HelperServiceState::Running;
    return install_result_;
  }

  static std::string op_name(const Request& r) {
    // Indexed by the alternative that the request holds, so names must keep the order of the
    // variant, and a new alternative needs its name here or the read runs past the end.
    static constexpr const char* kNames[] = {"ping", "start", "write_provider", "stop", "status"};
    return kNames[r.index()];
  }

 private:
  mutable std::mutex mu_;
  std::deque<PipeResult> replies_;
  PipeResult default_reply_ = ok();
  HelperServiceState service_ = HelperServiceState::Running;
  bool start_result_ = true;
  // Starts out as success, the default of an expected without a value.
  tl::expected<void, HelperLaunchOutcome> install_result_;
  std::function<void(const Request&)> hook_;
  std::vector<std::string> calls_;
  // Grows in step with limits_, one entry per pipe call; calls_ also holds service calls, so its
  // indexes differ.
  std::vector<Request> requests_;
  std::vector<std::chrono::milliseconds> limits_;
};

}  // namespace tovan::testing
