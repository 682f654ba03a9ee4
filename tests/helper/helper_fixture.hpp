/*
 * Bundles an in-memory registry and service manager, a virtual clock and a temporary system root
 * into one HelperContext, so that the helper's commands run without changing the machine's own.
 * The context is built from the members above it and so has to stay last; one clock fills both
 * clock places.
 */
#pragma once
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "../support/temp_dir.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/platform/fake_clock.hpp"
#include "tovan/platform/registry_fake.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/service_manager_fake.hpp"

namespace tovan::testing {

// The helper's commands on in-memory facilities and a fresh system root.
struct HelperWorld {
  TempDir root;
  platform::MemoryRegistry registry;
  platform::MemoryServiceManager services;
  platform::VirtualTime clock;
  helper::HelperContext ctx{registry,
                            services,
                            root.path,
                            [] { return tl::expected<std::string, platform::OsError>("/opt/tovan/tovan-helper"); },
                            clock,
                            clock};
};

}  // namespace tovan::testing
