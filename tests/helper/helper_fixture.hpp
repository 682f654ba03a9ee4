#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "temp_root.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/service_manager.hpp"

namespace tovan::testing {

// A clock that moves only when the code under test sleeps.
class SleepClock final : public platform::Clock {
 public:
  Monotonic monotonic() const override { return now; }
  Wall wall() const override { return Wall{}; }
  platform::LocalTime local_time() const override { return {}; }
  void sleep(std::chrono::milliseconds d) {
    sleeps.push_back(d);
    now += d;
  }
  Monotonic now{};
  std::vector<std::chrono::milliseconds> sleeps;
};

// The helper's commands on in-memory facilities and a fresh system root.
struct HelperWorld {
  TempRoot root;
  platform::MemoryRegistry registry;
  platform::MemoryServiceManager services;
  SleepClock clock;
  helper::HelperContext ctx{registry,
                            services,
                            root.path(),
                            [] { return tl::expected<std::string, platform::OsError>("/opt/tovan/tovan-helper"); },
                            clock,
                            [this](std::chrono::milliseconds d) { clock.sleep(d); }};
};

}  // namespace tovan::testing
