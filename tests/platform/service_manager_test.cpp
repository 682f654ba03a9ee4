#include "tovan/platform/service_manager.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "temp_root.hpp"

namespace tovan::platform {
namespace {

ServiceConfig config_of(std::string line) {
  ServiceConfig c;
  c.start_type = kServiceAutoStart;
  c.binary_path = std::move(line);
  c.display_name = "测试";
  return c;
}

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class FileServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service stand-in starts services as root";
  }
  testing::TempRoot root;
  FileServiceManager scm{root.path()};
};

TEST_F(FileServices, RegistrationLifecycle) {
  ASSERT_TRUE(scm.create_service("Svc", config_of("/bin/true")));
  EXPECT_EQ(scm.create_service("svc", config_of("/bin/true")).error().code, kErrorServiceExists);
  EXPECT_EQ(scm.open_service("Other", kServiceStart).error().code, kErrorServiceDoesNotExist);
  ASSERT_TRUE(scm.change_config("SVC", config_of("\"/bin/sleep\" 30")));
  ASSERT_TRUE(scm.set_description("svc", "描述"));
  EXPECT_EQ(scm.query_config("svc")->binary_path, "\"/bin/sleep\" 30");
  EXPECT_EQ(scm.description("svc"), "描述");
  EXPECT_EQ(scm.query_status("svc")->state, ServiceState::Stopped);

  EXPECT_EQ(*scm.query_security("svc"), kDefaultServiceSddl);
  ASSERT_TRUE(scm.set_security("svc", "D:(A;;GA;;;SY)"));
  EXPECT_EQ(*scm.query_security("svc"), "D:(A;;GA;;;SY)");
  EXPECT_EQ(scm.set_security("svc", "D:(A;;GA;;;S-1-)").error().code, kErrorInvalidSid);

  ASSERT_TRUE(scm.delete_service("svc"));
  EXPECT_EQ(scm.query_status("svc").error().code, kErrorServiceDoesNotExist);
}

TEST_F(FileServices, ProcessThatNeverReportsCountsAsAborted) {
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/sh -c \"exit 3\"")));
  ASSERT_TRUE(scm.start_service("svc"));
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code("svc").has_value(); }));
  EXPECT_EQ(scm.process_exit_code("svc"), 3);
  auto st = scm.query_status("svc");
  EXPECT_EQ(st->state, ServiceState::Stopped);
  EXPECT_EQ(st->win32_exit_code, kErrorProcessAborted);
}

// The monitor of an earlier run may record its end after a later start: that
// record is not the later run's end.
TEST_F(FileServices, AnEarlierRunsLateExitIsNotTheNewRunsEnd) {
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/sleep 30")));
  ASSERT_TRUE(scm.start_service("svc"));
  const auto pid = scm.query_status("svc")->process_id;
  testing::spit(scm.service_folder("svc") / "exit_code", std::to_string(pid + 1) + " 0");
  EXPECT_EQ(scm.process_exit_code("svc"), std::nullopt);
  EXPECT_EQ(scm.query_status("svc")->state, ServiceState::StartPending);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code("svc").has_value(); }));
  EXPECT_EQ(scm.process_exit_code("svc"), 128 + SIGKILL);
  EXPECT_EQ(scm.query_status("svc")->state, ServiceState::Stopped);
}

TEST_F(FileServices, RunningServiceRefusesSecondStartAndIsDeletedOnceStopped) {
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/sleep 30")));
  ASSERT_TRUE(scm.start_service("svc"));
  auto st = scm.query_status("svc");
  ASSERT_EQ(st->state, ServiceState::StartPending);
  EXPECT_EQ(scm.start_service("svc").error().code, kErrorServiceAlreadyRunning);
  // It never said it accepts a stop.
  EXPECT_EQ(scm.control_service("svc", kServiceControlStop).error().code, kErrorServiceCannotAcceptCtrl);
  ASSERT_TRUE(scm.delete_service("svc"));
  EXPECT_EQ(scm.create_service("svc", config_of("/bin/true")).error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(scm.delete_service("svc").error().code, kErrorServiceMarkedForDelete);
  ::kill(static_cast<pid_t>(st->process_id), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !scm.query_status("svc").has_value(); }));
  EXPECT_TRUE(scm.create_service("svc", config_of("/bin/true")));
}

TEST(FileServiceHost, DispatcherRefusesAProcessTheManagerDidNotStart) {
  testing::TempRoot root;
  FileServiceHost host(root.path());
  bool ran = false;
  auto r = host.run_dispatcher("svc", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovan::platform
