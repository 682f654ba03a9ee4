// The child the process tests start, the same program on both systems:
//   exit N              ends with code N
//   sleep S             sleeps S seconds
//   args FILE ARG...    writes the arguments it received to FILE (JSON)
//   grandchild FILE     starts `sleep 30`, writes its ID to FILE, waits for it
//   starter owned|plain FILE
//                       starts `sleep 30` (owned or not), writes its ID to
//                       FILE and ends at once, as a killed starter would
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/process.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using tovan::platform::ChildProcess;

int record_pid(const std::string& file, const ChildProcess& child) {
  return tovan::platform::atomic_write(file, std::to_string(child.pid()) + "\n", 0600) ? 0 : 3;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string& what = args[1];
  if (what == "exit" && args.size() == 3) return std::atoi(args[2].c_str());
  if (what == "sleep" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[2].c_str())));
    return 0;
  }
  if (what == "args" && args.size() >= 3) {
    const nlohmann::json got(std::vector<std::string>(args.begin() + 3, args.end()));
    return tovan::platform::atomic_write(args[2], got.dump(), 0600) ? 0 : 3;
  }
  auto self = tovan::platform::current_exe_path();
  if (!self) return 4;
  auto file = tovan::platform::open_for_reading(*self);
  if (!file) return 4;
  const std::vector<std::string> sleeper{*self, "sleep", "30"};
  if (what == "grandchild" && args.size() == 3) {
    auto child = tovan::platform::spawn_process(*file, sleeper);
    if (!child) return 5;
    if (int r = record_pid(args[2], *child); r != 0) return r;
    (void)child->wait();
    return 0;
  }
  if (what == "starter" && args.size() == 4) {
    auto child = args[2] == "owned" ? tovan::platform::spawn_owned_process(*file, sleeper)
                                    : tovan::platform::spawn_process(*file, sleeper);
    if (!child) return 5;
    if (int r = record_pid(args[3], *child); r != 0) return r;
    // Nothing on the way out may end the child: only the system's own
    // clean-up of a dead process.
    std::_Exit(0);
  }
  return 2;
}

}  // namespace

#ifdef _WIN32
// The wide entry point, so the arguments arrive as the system split them,
// whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
    args.push_back(std::move(a));
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
