#pragma once
// A fresh machine for the helper: the system root opened to everyone and
// tovan-helper laid out in a folder with the fake core and the six shipped
// rule sets.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/eventually.hpp"
#include "core_fixture.hpp"
#include "tovan/core/rule_sets.hpp"
#include "tovan/helper/launch.hpp"

namespace tovan::testing {

inline void lay_out_helper(const std::filesystem::path& root, const std::filesystem::path& opt) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms(0755));
  fs::create_directories(opt / "rules");
  fs::copy_file(TOVAN_HELPER_EXE, opt / fs::path(TOVAN_HELPER_EXE).filename());
  fs::copy_file(TOVAN_FAKE_CORE, opt / std::string(helper::kCoreFileName));
  for (const auto& row : RULE_SETS) spit(opt / "rules" / helper::rule_set_file_name(row), std::string(row.name));
}

}  // namespace tovan::testing
