/*
 * Runs the helper's commands inside a HelperWorld and compares the exit code, the exact error text
 * and what is left in its registry, service manager, clock and folders. Each test gets a fresh
 * world from the fixture, sets up a state or a failure in it, and calls run. Tests that need an
 * installed service begin with install_running, which also clears the recorded calls so that later
 * checks see just the command under test.
 */
#include <sstream>

#include "helper_fixture.hpp"
#include "tovan/helper/registry_ops.hpp"

namespace tovan::helper {
namespace {

using platform::ServiceState;
using testing::HelperWorld;

// A well-formed SID that install accepts; the refused ones in the usage test differ from it in
// case, length or a stray letter.
const std::string kOwner = "S-1-5-21-0-0-0-1000";

struct Run {
  int code;
  std::string err;
};

// Collects the error output afresh for each command, so a test can run several and compare each
// text alone. The last argument is what the "service" command ends up calling; here it always
// fails, with kWinapiText.
Run run(HelperWorld& w, std::vector<std::string> args) {
  std::ostringstream err;
  int code = run_helper_main(args, w.ctx, err, [] { return tl::expected<void, std::string>(tl::unexpect, std::string(kWinapiText)); });
  return {code, err.str()};
}

// Each test has its own world, so nothing one test installs is seen by another.
class HelperCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installation sets root as the owner of the protected folders.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  HelperWorld w;
  std::optional<std::string> owner_sid() {
    auto v = reg_get_string(w.registry, kHelperKey, kOwnerSidValue);
    return v ? std::optional(*v) : std::nullopt;
  }
  // A failed ASSERT leaves only this function and not the test that called it, though the test is
  // still marked as failed.
  void install_running() {
    ASSERT_EQ(run(w, {"install", "--owner-sid", kOwner}).code, 0);
    w.services.calls.clear();
  }
};

// Wrong arguments must be refused before anything is touched, so the registry and the recorded
// service calls are checked once after all the cases.
TEST_F(HelperCommands, UsageAndRefusalsChangeNothing) {
  const std::string long_usage = "tovan-helper: " + std::string(kLongUsage) + "\n";
  const std::string short_usage = "tovan-helper: " + std::string(kShortUsage) + "\n";
  const std::string bad_sid = "tovan-helper: invalid owner SID\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Command names are case-sensitive, so "Install" gets the long usage. A known install with
  // missing or wrong options gets the short one. The SIDs fail for a lower-case prefix, for a
  // length of 4 + 196 = 200 characters, and for a letter after the digits.
  const Case cases[] = {
      {{}, long_usage},
      {{"Install", "--owner-sid", kOwner}, long_usage},
      {{"help"}, long_usage},
      {{"install"}, short_usage},
      {{"install", "--owner-sid"}, short_usage},
      {{"install", "--owner", kOwner}, short_usage},
      {{"install", "--owner-sid", "s-1-5-21-0-0-0-1000"}, bad_sid},
      {{"install", "--owner-sid", "S-1-" + std::string(196, '1')}, bad_sid},
      {{"install", "--owner-sid", "S-1-5-21a"}, bad_sid},
      {{"service"}, "tovan-helper: IO error in winapi call\n"},
  };
  for (const auto& c : cases) {
    auto r = run(w, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The table builds its expected text from the same constants, so a change of their wording would
  // pass there; the sizes catch one that alters the length.
  EXPECT_EQ(kLongUsage.size(), 98u);
  EXPECT_EQ(kShortUsage.size(), 45u);
  EXPECT_TRUE(w.services.calls.empty());
  EXPECT_FALSE(owner_sid());
}

TEST_F(HelperCommands, FreshInstallRegistersGrantsAndStarts) {
  // Arguments after the SID are accepted and ignored.
  auto r = run(w, {"install", "--owner-sid", kOwner, "ignored", "too"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(owner_sid(), kOwner);
  // The world keeps services under the lower-case name, while the recorded calls spell it
  // TovanHelper.
  auto& svc = w.services.services.at("tovanhelper");
  // The path ends in the argument "service", so the service manager starts the program with that
  // command.
  EXPECT_EQ(svc.config.binary_path, "/opt/tovan/tovan-helper service");
  EXPECT_EQ(svc.config.display_name, "澜栈后台服务");
  EXPECT_EQ(svc.config.start_type, platform::kServiceAutoStart);
  EXPECT_EQ(svc.config.service_type, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(svc.config.error_control, platform::kServiceErrorNormal);
  EXPECT_EQ(svc.description, "让澜栈连接全部应用时无需每次请求管理员权限");
  // The owner's entry is appended to the default rights. In SDDL for services RP is start, LC
  // query status and LO interrogate, so the owner can start the service but gets no right here to
  // stop or change it.
  EXPECT_EQ(svc.sddl, std::string(platform::kDefaultServiceSddl) + "(A;;RPLCLO;;;" + kOwner + ")");
  EXPECT_EQ(svc.status.state, ServiceState::Running);
  EXPECT_TRUE(std::filesystem::is_directory(w.root.path / "ProgramData/TovanHelper/run"));
}

TEST_F(HelperCommands, InstallWithoutAdministratorRightsStopsAtTheRegistry) {
  // The registry is written before the service manager is used, so a refusal there leaves no
  // service calls at all.
  w.registry.deny_machine_writes = true;
  auto r = run(w, {"install", "--owner-sid", kOwner});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovan-helper: registry: Access is denied. (os error 5)\n");
  EXPECT_TRUE(w.services.calls.empty());
}

TEST_F(HelperCommands, InstallOverARunningServiceRepairsAndRestarts) {
  install_running();
  // A wrong path shows that a second install rewrites the configuration of an existing service.
  w.services.services.at("tovanhelper").config.binary_path = "old";
  ASSERT_EQ(run(w, {"install", "--owner-sid", kOwner}).code, 0);
  auto& svc = w.services.services.at("tovanhelper");
  EXPECT_EQ(svc.config.binary_path, "/opt/tovan/tovan-helper service");
  EXPECT_EQ(svc.status.state, ServiceState::Running);
  // The owner's entry is not added twice.
  EXPECT_EQ(svc.sddl.find("RPLCLO"), svc.sddl.rfind("RPLCLO"));
  const std::vector<std::string> order(w.services.calls.begin(), w.services.calls.end());
  // Gives the position of the first such call. A stop that never happened would give order.size(),
  // which is not less than any position, so the comparison below fails then too.
  auto at = [&](const std::string& call) { return std::find(order.begin(), order.end(), call) - order.begin(); };
  EXPECT_LT(at("control TovanHelper"), at("start TovanHelper"));
}

TEST_F(HelperCommands, InstallFailsWhenTheServiceWillNotStopInTenSeconds) {
  install_running();
  // The service takes the stop request but stays in StopPending, so install waits out its limit:
  // 40 sleeps of 250 ms make the 10 seconds.
  w.services.state_after_stop = ServiceState::StopPending;
  auto r = run(w, {"install", "--owner-sid", kOwner});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovan-helper: service is StopPending, not Stopped, after 10s\n");
  EXPECT_EQ(w.clock.blocking_sleeps().size(), 40u);  // every 250 ms
}

TEST_F(HelperCommands, CreationRetriesWhileTheOldServiceIsBeingDeleted) {
  // Three creations fail and the fourth succeeds, with a wait after each failure that doubles from
  // 200 ms.
  w.services.create_marked_for_delete = 3;
  ASSERT_EQ(run(w, {"install", "--owner-sid", kOwner}).code, 0);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(w.clock.blocking_sleeps(), (std::vector<ms>{ms(200), ms(400), ms(800)}));

  // A second world is needed because w now has the service installed. 100 failures are more than
  // install will try: it gives up after seven attempts and six waits, 12.6 seconds in all, with
  // 1072, the Windows code for a service marked for deletion.
  HelperWorld late;
  late.services.create_marked_for_delete = 100;
  auto r = run(late, {"install", "--owner-sid", kOwner});
  EXPECT_EQ(r.err, "tovan-helper: create service: IO error in winapi call (Some(1072))\n");
  // Attempts at 0, 0.2, 0.6, 1.4, 3.0, 6.2 and 12.6 seconds.
  EXPECT_EQ(late.clock.blocking_sleeps(), (std::vector<ms>{ms(200), ms(400), ms(800), ms(1600), ms(3200), ms(6400)}));
}

TEST_F(HelperCommands, OtherCreationFailureCarriesItsCode) {
  // One queued failure is enough to end the install, so access denied, code 5, is not retried as
  // 1072 is.
  w.services.fail_once["create"] = {platform::kErrorAccessDenied};
  EXPECT_EQ(run(w, {"install", "--owner-sid", kOwner}).err,
            "tovan-helper: create service: IO error in winapi call (Some(5))\n");
}

TEST_F(HelperCommands, StartFailureIsReported) {
  // The error text for a failed start carries no code, unlike the one for a failed creation.
  w.services.fail_once["start"] = {platform::kErrorAccessDenied};
  EXPECT_EQ(run(w, {"install", "--owner-sid", kOwner}).err, "tovan-helper: start: IO error in winapi call\n");
  EXPECT_EQ(owner_sid(), kOwner);  // what an aborted install did stays done
}

TEST_F(HelperCommands, GrantStartReadsTheOwnerAndWritesOnlyWhenMissing) {
  // With nothing installed there is no owner in the registry, so the command stops there with
  // error 2.
  auto before = run(w, {"grant-start"});
  EXPECT_EQ(before.err, "tovan-helper: registry: The system cannot find the file specified. (os error 2)\n");
  install_running();
  auto& svc = w.services.services.at("tovanhelper");
  // Only the DACL is read and written back.
  svc.sddl = "D:(A;;GA;;;SY)S:(AU;FA;GA;;;WD)";
  ASSERT_EQ(run(w, {"grant-start"}).code, 0);
  // The S: part is gone and the owner's entry stands after the existing one.
  EXPECT_EQ(svc.sddl, "D:(A;;GA;;;SY)(A;;RPLCLO;;;" + kOwner + ")");
  w.services.calls.clear();
  ASSERT_EQ(run(w, {"grant-start"}).code, 0);
  // The entry is already there, so the second run succeeds without writing the security again.
  EXPECT_EQ(std::count(w.services.calls.begin(), w.services.calls.end(), "set_security TovanHelper"), 0);

  // Text without a D: part is refused, while the bare "D:" further down is accepted as an empty
  // DACL and gets as far as the write, which then fails with its own message.
  svc.sddl = "O:SY";
  EXPECT_EQ(run(w, {"grant-start"}).err, "tovan-helper: unexpected service DACL\n");
  w.services.fail_once["query_security"] = {platform::kErrorAccessDenied};
  EXPECT_EQ(run(w, {"grant-start"}).err, "tovan-helper: query security: 5\n");
  svc.sddl = "D:";
  w.services.fail_once["set_security"] = {platform::kErrorAccessDenied};
  EXPECT_EQ(run(w, {"grant-start"}).err, "tovan-helper: set security: 5\n");
}

TEST_F(HelperCommands, WaitReadyTimeouts) {
  install_running();
  // Set directly, so nothing will bring the service up and each wait runs to its limit.
  w.services.services.at("tovanhelper").status.state = ServiceState::Stopped;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::size_t sleeps;
  };
  // Sleeps are 250 ms apart, so 2 seconds give 8 and 0 seconds give none. A value that is missing,
  // not a number or too large for 64 bits falls back to 10 seconds, and so does an unknown option;
  // "+2" is read as 2.
  const Case cases[] = {
      {{"wait-ready", "--timeout", "0"}, "service is Stopped, not Running, after 0s", 0},
      {{"wait-ready", "--timeout", "+2"}, "service is Stopped, not Running, after 2s", 8},
      {{"wait-ready", "--timeout", "x"}, "service is Stopped, not Running, after 10s", 40},
      {{"wait-ready", "--timeout"}, "service is Stopped, not Running, after 10s", 40},
      {{"wait-ready", "--timeout", "18446744073709551616"}, "service is Stopped, not Running, after 10s", 40},
      {{"wait-ready", "-t", "3"}, "service is Stopped, not Running, after 10s", 40},
      {{"wait-ready"}, "service is Stopped, not Running, after 10s", 40},
  };
  for (const auto& c : cases) {
    w.clock.clear_blocking_sleeps();
    auto r = run(w, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tovan-helper: " + c.err + "\n");
    EXPECT_EQ(w.clock.blocking_sleeps().size(), c.sleeps) << c.err;
  }
  w.services.services.at("tovanhelper").status.state = ServiceState::Running;
  // The largest 64-bit value is accepted as a timeout, and a service that is already running ends
  // the wait with success.
  EXPECT_EQ(run(w, {"wait-ready", "--timeout", "18446744073709551615"}).code, 0);
}

TEST_F(HelperCommands, UninstallRemovesEverythingAndSucceedsWhenNothingIsInstalled) {
  install_running();
  ASSERT_EQ(run(w, {"uninstall"}).code, 0);
  EXPECT_TRUE(w.services.services.empty());
  EXPECT_FALSE(reg_open_key(w.registry, kTovanKey, platform::kKeyRead));
  EXPECT_FALSE(std::filesystem::exists(w.root.path / "ProgramData/TovanHelper"));
  // A second uninstall finds neither service nor key nor folder and still returns 0, so it can be
  // repeated.
  EXPECT_EQ(run(w, {"uninstall"}).code, 0);

  install_running();
  // The failed delete must leave the registry key in place, since the service that relies on it is
  // still there.
  w.services.fail_once["delete"] = {platform::kErrorAccessDenied};
  EXPECT_EQ(run(w, {"uninstall"}).err, "tovan-helper: IO error in winapi call\n");
  EXPECT_TRUE(reg_open_key(w.registry, kTovanKey, platform::kKeyRead));  // no clean-up after a failed delete
}

}  // namespace
}  // namespace tovan::helper
