#pragma once
// An AppPort for tests: records every call, in order, and fails the URL
// opener on request.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovan/app/engine/app_port.hpp"

namespace tovan::app {

class RecordingAppPort final : public AppPort {
 public:
  struct Call {
    std::string what;  // "emit", "tooltip", "toggle", "announce", "show", "open", "exit"
    std::string a;     // event, text, label or address
    std::string b;     // payload, "enabled"/"disabled", or the exit code
    bool operator==(const Call&) const = default;
  };

  void emit(std::string_view event, std::string payload_json) override {
    add({"emit", std::string(event), std::move(payload_json)});
  }
  void set_tray_tooltip(std::string_view text) override { add({"tooltip", std::string(text), {}}); }
  void set_tray_toggle(std::string_view label, bool enabled) override {
    add({"toggle", std::string(label), enabled ? "enabled" : "disabled"});
  }
  void show_announcement(std::string_view text) override { add({"announce", std::string(text), {}}); }
  void show_main_window() override { add({"show", {}, {}}); }
  tl::expected<void, std::string> open_url(std::string_view url) override {
    add({"open", std::string(url), {}});
    std::lock_guard lock(mu_);
    if (open_error_) return tl::unexpected(*open_error_);
    return {};
  }
  void exit(int code) override { add({"exit", {}, std::to_string(code)}); }

  void fail_open_with(std::string error) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::string> open_error_;
};

}  // namespace tovan::app
