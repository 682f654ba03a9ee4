#pragma once
// An Elevation that records raised starts and answers as told: refused with
// an OS error (1223 is the user declining), or started, in which case a real
// harmless child stands for the started program.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tovan/platform/elevation.hpp"

namespace tovan::testing {

class RecordingElevation final : public platform::Elevation {
 public:
  tl::expected<platform::ChildProcess, platform::OsError> launch(const std::string& program,
                                                                 const std::vector<std::string>& args) override {
    return answer(program, args);
  }
  tl::expected<platform::ChildProcess, platform::OsError> launch_file(const platform::FileHandle&,
                                                                      const std::vector<std::string>& args) override {
    return answer("<open file>", args);
  }

  std::optional<platform::OsError> refuse;
  bool no_process = false;  // "started" without a process to show for it
  std::vector<std::string> starts;  // program, then the arguments, space separated

 private:
  tl::expected<platform::ChildProcess, platform::OsError> answer(const std::string& program,
                                                                 const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    starts.push_back(line);
    if (refuse) return tl::unexpected(*refuse);
    if (no_process) return platform::ChildProcess{};
#ifdef _WIN32
    const char* root = std::getenv("SystemRoot");
    return platform::spawn_process(std::string(root ? root : "C:\\Windows") + "\\System32\\cmd.exe",
                                   {"cmd", "/c", "exit"});
#else
    return platform::spawn_process("/bin/true", {"true"});
#endif
  }
};

}  // namespace tovan::testing
