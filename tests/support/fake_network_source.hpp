#pragma once
// The engine's view of the network, set by the test.

#include <atomic>
#include <mutex>
#include <string>

#include "tovan/app/engine/engine.hpp"

namespace tovan::testing {

class FakeNetworkSource final : public app::NetworkSource {
 public:
  std::string network_fingerprint() override {
    std::lock_guard lock(mu_);
    ++fingerprints;
    return listing ? listing->network_fingerprint() : fingerprint_;
  }
  bool has_local_network() override {
    ++checks;
    if (fail_checks) throw std::runtime_error("interface listing failed");
    return online;
  }
  void set_fingerprint(std::string f) {
    std::lock_guard lock(mu_);
    fingerprint_ = std::move(f);
  }

  // When set, fingerprints come from it: the real code over scripted adapters.
  app::NetworkSource* listing = nullptr;
  std::atomic<bool> online{true};
  std::atomic<bool> fail_checks{false};  // has_local_network throws
  std::atomic<int> checks{0};
  std::atomic<int> fingerprints{0};

 private:
  std::mutex mu_;
  std::string fingerprint_ = "wifi-home";
};

}  // namespace tovan::testing
