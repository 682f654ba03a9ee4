#pragma once
// A fresh machine for the helper: the system root opened to everyone and
// tovan-helper laid out in a folder with the fake core and the six shipped
// rule sets; and a bounded poll for what the processes do meanwhile.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core_fixture.hpp"
#include "tovan/core/rule_sets.hpp"
#include "tovan/helper/launch.hpp"

namespace tovan::testing {

inline void lay_out_helper(const std::filesystem::path& root, const std::filesystem::path& opt) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms(0755));
  fs::create_directories(opt / "rules");
  fs::copy_file(TOVAN_HELPER_EXE, opt / "tovan-helper");
  fs::copy_file(TOVAN_FAKE_CORE, opt / "tovan-core");
  for (const auto& row : RULE_SETS) spit(opt / "rules" / helper::rule_set_file_name(row), std::string(row.name));
}

// Polls `f` until it holds, for about 10 s at most.
template <class F>
bool eventually(F&& f, int tries = 400) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace tovan::testing
