// What Windows adds to the core's start: the core runs in a job of the
// helper's (which ends it with the helper), and it gets none of the
// helper's handles, whatever the helper left inheritable.

#include <windows.h>

#include <gtest/gtest.h>

#include "../core_fixture.hpp"

namespace tovan::helper {
namespace {

using testing::core_config;
using testing::free_port;
using testing::kNodes;

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  void close() {
    ::CloseHandle(h);
    h = nullptr;
  }
};

// A file nobody else can open while a handle of it is open anywhere.
HANDLE open_alone(const std::filesystem::path& file, bool inheritable) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
  return ::CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, &attributes, OPEN_EXISTING, 0, nullptr);
}

TEST(CoreStart, TheCoreRunsInAJobAndHoldsNoneOfTheHelpersHandles) {
  testing::CoreWorld w;
  CoreLauncher core{w.folders(), w.digest};
  const auto file = w.root.path / "helper-only";
  testing::spit(file, "x");
  Handle held(open_alone(file, true));
  ASSERT_NE(held.h, INVALID_HANDLE_VALUE) << ::GetLastError();

  const int port = free_port();
  ASSERT_TRUE(core.launch_core(core_config(port), kNodes));
  ASSERT_TRUE(testing::wait_for_controller(port));
  held.close();
  Handle again(open_alone(file, false));
  EXPECT_NE(again.h, INVALID_HANDLE_VALUE) << "the core holds the helper's handle (error " << ::GetLastError() << ")";

  auto recorded = core_record_from_text(testing::slurp(w.run_dir / "core.json"));
  ASSERT_TRUE(recorded);
  Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, recorded->pid));
  ASSERT_NE(process.h, nullptr) << ::GetLastError();
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(process.h, nullptr, &in_job)) << ::GetLastError();
  EXPECT_TRUE(in_job);
  core.kill_core();
  EXPECT_TRUE(testing::eventually([&] { return ::WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0; }));
}

}  // namespace
}  // namespace tovan::helper
