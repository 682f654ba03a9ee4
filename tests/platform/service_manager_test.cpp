#include "../support/eventually.hpp"
#include "tovan/platform/service_manager.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "../support/as_user.hpp"
#include "../support/temp_dir.hpp"
#include "tovan/platform/sid.hpp"
#include "tovan/platform/service_manager_fake.hpp"

namespace tovan::platform {
namespace {

// Takes a whole command line, quotes and arguments included, not just the path of a program.
ServiceConfig config_of(std::string line) {
  ServiceConfig c;
  c.start_type = kServiceAutoStart;
  c.binary_path = std::move(line);
  c.display_name = "测试";
  return c;
}

namespace fs = std::filesystem;
using testing::eventually;

// Gives each test a database of its own, so they can all use the name "svc" without meeting. A
// skip in SetUp keeps the test body from running as well.
class FileServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service stand-in starts services as root";
  }
  // Declared before the manager, which is built from its path and must be destroyed first.
  testing::TempDir root;
  FileServiceManager scm{root.path};
};

TEST_F(FileServices, RegistrationLifecycle) {
  ASSERT_TRUE(scm.create_service("Svc", config_of("/bin/true")));
  // Service names compare without case: Svc, svc and SVC are one service throughout this test.
  EXPECT_EQ(scm.create_service("svc", config_of("/bin/true")).error().code, kErrorServiceExists);
  EXPECT_EQ(scm.open_service("Other", kServiceStart).error().code, kErrorServiceDoesNotExist);
  ASSERT_TRUE(scm.change_config("SVC", config_of("\"/bin/sleep\" 30")));
  ASSERT_TRUE(scm.set_description("svc", "描述"));
  // The command line comes back as it was given, with its quotes.
  EXPECT_EQ(scm.query_config("svc")->binary_path, "\"/bin/sleep\" 30");
  EXPECT_EQ(scm.description("svc"), "描述");
  EXPECT_EQ(scm.query_status("svc")->state, ServiceState::Stopped);

  // A service registered without a descriptor has the default one until set_security replaces it.
  EXPECT_EQ(*scm.query_security("svc"), kDefaultServiceSddl);
  ASSERT_TRUE(scm.set_security("svc", "D:(A;;GA;;;SY)"));
  EXPECT_EQ(*scm.query_security("svc"), "D:(A;;GA;;;SY)");
  EXPECT_EQ(scm.set_security("svc", "D:(A;;GA;;;S-1-)").error().code, kErrorInvalidSid);

  ASSERT_TRUE(scm.delete_service("svc"));
  EXPECT_EQ(scm.query_status("svc").error().code, kErrorServiceDoesNotExist);
}

TEST_F(FileServices, ProcessThatNeverReportsCountsAsAborted) {
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/sh -c \"exit 3\"")));
  // Success means the process was started, not that the service reported anything: this one exits
  // with 3 without doing so.
  ASSERT_TRUE(scm.start_service("svc"));
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code("svc").has_value(); }));
  EXPECT_EQ(scm.process_exit_code("svc"), 3);
  auto st = scm.query_status("svc");
  EXPECT_EQ(st->state, ServiceState::Stopped);
  // Two codes describe one end: the process's own exit code is 3, while the service status says
  // aborted, since the service didn't report a stop itself.
  EXPECT_EQ(st->win32_exit_code, kErrorProcessAborted);
}

// The database's files are the stand-in's own, but a damaged one must not
// take the manager down: a status of the wrong shape reads as stopped, a
// registration of the wrong shape as no service.
TEST_F(FileServices, DamagedFilesReadAsStoppedOrMissing) {
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/true")));
  const auto dir = scm.service_folder("svc");
  // In turn: text where a number belongs, the same key twice, an array instead of an object, and
  // text cut short.
  for (std::string_view status : {R"({"state":"running"})", R"({"state":4,"state":4})", "[4]", "{"}) {
    testing::spit(dir / "status.json", std::string(status));
    auto st = scm.query_status("svc");
    // The query itself must succeed, since the registration is intact and only the status file is
    // damaged.
    ASSERT_TRUE(st) << status;
    EXPECT_EQ(st->state, ServiceState::Stopped) << status;
  }
  // This text has a word for the start type and no command line, so the service counts as not
  // registered at all.
  testing::spit(dir / "service.json", R"({"name":"svc","start_type":"auto"})");
  EXPECT_EQ(scm.query_status("svc").error().code, kErrorServiceDoesNotExist);
}

// The monitor of an earlier run may record its end after a later start, even
// after the later run has ended: that record neither ends the later run nor
// hides the later run's own end.
TEST_F(FileServices, AnEarlierRunsLateExitIsNotTheNewRunsEnd) {
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/sleep 30")));
  ASSERT_TRUE(scm.start_service("svc"));
  const auto pid = scm.query_status("svc")->process_id;
  // Exit records are files named by process id, so pid + 1 stands for a run other than the current
  // one. Its content 0 differs from the exit code expected below, so a mix-up would show.
  const auto late_record = [&] { testing::spit(scm.service_folder("svc") / "exits" / std::to_string(pid + 1), "0"); };
  late_record();
  EXPECT_EQ(scm.process_exit_code("svc"), std::nullopt);
  // The sleep command reports nothing, so the service stays in StartPending for as long as it
  // runs.
  EXPECT_EQ(scm.query_status("svc")->state, ServiceState::StartPending);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return scm.process_exit_code("svc").has_value(); }));
  // Written again after the real end, so now the foreign record is the newer file. Picking the
  // latest record instead of the one for this process would give 0.
  late_record();
  // A process ended by a signal counts as 128 plus the signal number, here 137.
  EXPECT_EQ(scm.process_exit_code("svc"), 128 + SIGKILL);
  EXPECT_EQ(scm.query_status("svc")->state, ServiceState::Stopped);
}

// Whether a service keeper of the database under `root` runs.
bool keeper_runs_for(const fs::path& root) {
  // Arguments in /proc/<pid>/cmdline each end with a null byte. Searching for the path together
  // with that byte keeps /tmp/a from matching a keeper of /tmp/ab.
  const std::string args = root.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = testing::slurp(entry.path() / "cmdline");
    if (cmdline.find("tovan-service-keeper") != std::string::npos && cmdline.find(args) != std::string::npos)
      return true;
  }
  return false;
}

// The service runs as root whoever starts it: a user its descriptor lets
// start it may do so (after a crash too) but not stop, change or delete it;
// another user may not start it.
TEST_F(FileServices, TheGrantedUserMayStartButNothingMore) {
  auto granted = testing::nobody_user();
  if (!granted) GTEST_SKIP() << "needs root to act as another user";
  // The other users need to get into the temporary folder to reach the database at all; otherwise
  // a refusal would come from the folder and not from the descriptor.
  fs::permissions(root.path, fs::perms(0755));
  ASSERT_TRUE(scm.create_service("svc", config_of("/bin/sleep 30")));
  // The added entry grants start (RP), status query (LC) and interrogate (LO), but not stop,
  // change or delete. It can simply be appended because the default text ends with its access
  // list.
  ASSERT_TRUE(scm.set_security("svc", std::string(kDefaultServiceSddl) + "(A;;RPLCLO;;;" + sid_for_uid(granted->uid) + ")"));
  ASSERT_TRUE(scm.start_service("svc"));
  // Kept to show later that the user's start made a new process.
  const auto first = scm.query_status("svc")->process_id;
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(eventually([&] { return scm.query_status("svc")->state == ServiceState::Stopped; }));

  // Shares the granted user's group and differs only in uid, so a refusal shows that the grant
  // goes by user.
  const testing::LocalUser stranger{granted->uid - 1, granted->gid};
  EXPECT_EQ(testing::run_as(stranger, [&] {
              FileServiceManager as_user(root.path);
              auto r = as_user.start_service("svc");
              // A start that wrongly succeeds returns 0, which can't equal the access denied code.
              return r ? 0 : static_cast<int>(r.error().code);
            }),
            static_cast<int>(kErrorAccessDenied));

  // Each step that goes wrong returns a number of its own, 10 to 15, so the value in the failure
  // message names the step.
  const int code = testing::run_as(*granted, [&] {
    FileServiceManager as_user(root.path);
    if (auto r = as_user.start_service("svc"); !r) return 10;
    // The second start reaches the running check, so the right to start was accepted again; a
    // refusal for lack of rights would give another code.
    if (as_user.start_service("svc").error().code != kErrorServiceAlreadyRunning) return 11;
    const auto denied = [](const auto& r) { return !r && r.error().code == kErrorAccessDenied; };
    if (!denied(as_user.control_service("svc", kServiceControlStop))) return 12;
    if (!denied(as_user.change_config("svc", config_of("/bin/true")))) return 13;
    if (!denied(as_user.delete_service("svc"))) return 14;
    // The most important refusal: a user who could replace the descriptor could grant himself all
    // the rest.
    if (!denied(as_user.set_security("svc", "D:(A;;GA;;;WD)"))) return 15;
    return 0;
  });
  EXPECT_EQ(code, 0);
  const auto st = scm.query_status("svc");
  ASSERT_NE(st->process_id, 0u);
  EXPECT_NE(st->process_id, first);
  struct stat proc {};
  // The owner of /proc/<pid> is the effective user of that process, which shows whom the service
  // runs as although an ordinary user started it.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(st->process_id)).c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, 0u) << "the service runs as root";
  // The root side stays while the service is registered, and no longer.
  EXPECT_TRUE(keeper_runs_for(root.path));
  ::kill(static_cast<pid_t>(st->process_id), SIGKILL);
  // Waiting for the stop matters: deleting a running service only marks it, and the keeper stays
  // while the service is registered.
  ASSERT_TRUE(eventually([&] { return scm.query_status("svc")->state == ServiceState::Stopped; }));
  ASSERT_TRUE(scm.delete_service("svc"));
  EXPECT_TRUE(eventually([&] { return !keeper_runs_for(root.path); }));
}

// The stand-in and the in-memory fake keep the same manager rules. A
// "silent" service runs but never reports, so it accepts no control.
template <class M>
struct Side;

// The real side: a sleeping process plays the silent service, and ending it means killing that
// process, which the manager notices some time later.
template <>
struct Side<FileServiceManager> {
  testing::TempDir root;
  FileServiceManager m{root.path};
  static bool available() { return ::geteuid() == 0; }
  // An ASSERT in a helper leaves only the helper, so after a failure here the calling test goes on
  // with its own checks.
  void start_silent(std::string_view name) {
    ASSERT_TRUE(m.create_service(name, config_of("/bin/sleep 30")));
    ASSERT_TRUE(m.start_service(name));
  }
  // Only for a service that is running: with process id 0, kill would signal the test's own
  // process group.
  void end_process(std::string_view name) {
    ::kill(static_cast<pid_t>(m.query_status(name)->process_id), SIGKILL);
  }
};

// The fake has no process, so the start hook sets the state a silent service would show, and
// ending it means writing Stopped into its record. The hook has to be in place before
// start_service.
template <>
struct Side<MemoryServiceManager> {
  MemoryServiceManager m;
  static bool available() { return true; }
  void start_silent(std::string_view name) {
    m.on_start = [](MemoryServiceManager::Service& s) {
      s.status.state = ServiceState::StartPending;
      s.status.controls_accepted = 0;
    };
    ASSERT_TRUE(m.create_service(name, config_of("/bin/sleep 30")));
    ASSERT_TRUE(m.start_service(name));
  }
  // Records are stored under service_key(name), not under the name as the caller spelled it.
  void end_process(std::string_view name) { m.services[service_key(name)].status.state = ServiceState::Stopped; }
};

// Runs the shared rules on one manager type. What differs between the types, such as making a
// silent service or ending it, sits in Side, so the tests below speak to the manager alone. The
// file-based manager is skipped without root; the fake runs for any user.
template <class M>
class ServiceManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Side<M>::available()) GTEST_SKIP() << "the service stand-in starts services as root";
  }
  Side<M> side;
  // Refers into side, so side has to be declared before it.
  M& m = side.m;
};

using Managers = ::testing::Types<FileServiceManager, MemoryServiceManager>;
TYPED_TEST_SUITE(ServiceManagers, Managers);

TYPED_TEST(ServiceManagers, RegistrationAndControlCodes) {
  // The this-> is needed because the base class depends on the type parameter; a plain m would not
  // be looked up there.
  auto& m = this->m;
  ASSERT_TRUE(m.create_service("Svc", config_of("/bin/true")));
  EXPECT_EQ(m.create_service("svc", config_of("/bin/true")).error().code, kErrorServiceExists);
  EXPECT_EQ(m.open_service("Other", kServiceStart).error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(m.query_status("SVC")->state, ServiceState::Stopped);
  // On the same stopped service an unknown control code is an invalid parameter while a stop is
  // "not active": the code is checked before the state.
  EXPECT_EQ(m.control_service("svc", 99).error().code, kErrorInvalidParameter);
  EXPECT_EQ(m.control_service("svc", kServiceControlStop).error().code, kErrorServiceNotActive);
  EXPECT_EQ(*m.query_security("svc"), kDefaultServiceSddl);
  ASSERT_TRUE(m.set_security("svc", "D:(A;;GA;;;SY)"));
  EXPECT_EQ(*m.query_security("svc"), "D:(A;;GA;;;SY)");
  EXPECT_EQ(m.set_security("svc", "D:(A;;GA;;;S-1-)").error().code, kErrorInvalidSid);
  ASSERT_TRUE(m.delete_service("svc"));  // stopped: gone at once
  EXPECT_EQ(m.query_status("svc").error().code, kErrorServiceDoesNotExist);
  // The name can be used again straight away, with nothing left of the deleted service.
  EXPECT_TRUE(m.create_service("svc", config_of("/bin/true")));
}

TYPED_TEST(ServiceManagers, RunningServiceIsOnlyMarkedForDeleteUntilItStops) {
  auto& m = this->m;
  this->side.start_silent("svc");
  EXPECT_EQ(m.start_service("svc").error().code, kErrorServiceAlreadyRunning);
  // Running but without any accepted control, so the answer differs from the "not active" of a
  // stopped service.
  EXPECT_EQ(m.control_service("svc", kServiceControlStop).error().code, kErrorServiceCannotAcceptCtrl);
  // Interrogate is answered even by a service that accepts no control, and it returns the current
  // status.
  EXPECT_NE(m.control_service("svc", kServiceControlInterrogate)->state, ServiceState::Stopped);
  // Succeeds although the service runs. It only sets the mark, and the four calls after it are
  // refused because of that mark.
  ASSERT_TRUE(m.delete_service("svc"));
  EXPECT_EQ(m.delete_service("svc").error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(m.create_service("svc", config_of("/bin/true")).error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(m.change_config("svc", config_of("/bin/true")).error().code, kErrorServiceMarkedForDelete);
  // Before the delete this same call said "already running", so the mark is checked ahead of the
  // running state.
  EXPECT_EQ(m.start_service("svc").error().code, kErrorServiceMarkedForDelete);
  EXPECT_TRUE(m.query_status("svc"));  // still there while it runs
  this->side.end_process("svc");
  // No second delete is needed: once the process has ended, the marked service disappears by
  // itself.
  ASSERT_TRUE(eventually([&] { return !m.query_status("svc").has_value(); }));
  EXPECT_EQ(m.query_status("svc").error().code, kErrorServiceDoesNotExist);
  EXPECT_TRUE(m.create_service("svc", config_of("/bin/true")));
}

// Needs no root, as no service is started. The test process was not launched by a manager, so the
// dispatcher must return an error without calling the service body.
TEST(FileServiceHost, DispatcherRefusesAProcessTheManagerDidNotStart) {
  testing::TempDir root;
  FileServiceHost host(root.path);
  bool ran = false;
  auto r = host.run_dispatcher("svc", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovan::platform

#else  // Windows: the system's service manager runs a small test service.

#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "../support/under_wine.hpp"
#include "tovan/platform/pipe.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::platform {
namespace {

using testing::eventually;

// Service and pipe names are shared by the whole machine, not private to a test, hence the
// clean-up before and after each test.
constexpr std::string_view kService = "TovanTestService";
constexpr std::string_view kPipe = R"(\\.\pipe\TovanTestService)";

// Builds the command line to be registered: the program in quotes, as its path may hold spaces,
// then the word service, the service name, the pipe and the SID of the current user. Slashes in
// the configured path are turned into backslashes first.
std::string test_service_command() {
  std::string exe = TOVAN_TEST_SERVICE_EXE;
  for (auto& c : exe)
    if (c == '/') c = '\\';
  return "\"" + exe + "\" service " + std::string(kService) + " " + std::string(kPipe) + " " + current_user_sid();
}

// The DACL entries of an SDDL text, for comparing texts the system may
// write in another form.
std::vector<Ace> entries(std::string_view sddl) {
  // A text that does not parse fails the test here and yields an empty list, so the caller can
  // still compare.
  auto sd = parse_sddl(sddl);
  EXPECT_TRUE(sd) << sddl;
  return sd ? sd->dacl : std::vector<Ace>{};
}

// Works on the system's real service database, so registering needs administrator rights, and
// without them the connect in SetUp fails the test instead of skipping it. One fixed service name
// is used, so SetUp and TearDown both stop and delete whatever carries it. Their results are
// dropped, since the service may already be stopped or marked.
class WindowsServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scm.connect(kScManagerConnect | kScManagerCreateService));
    // A run that failed half-way may have left the service behind.
    if (scm.open_service(kService, kServiceStop | kServiceDelete)) {
      (void)scm.control_service(kService, kServiceControlStop);
      (void)scm.delete_service(kService);
    }
  }
  // Runs after a failed assertion too, so a service left half-way is still removed. After a full
  // pass the service is gone, the open fails and nothing is done.
  void TearDown() override {
    WindowsServiceManager cleanup;
    if (cleanup.open_service(kService, kServiceStop | kServiceDelete)) {
      (void)cleanup.control_service(kService, kServiceControlStop);
      (void)cleanup.delete_service(kService);
    }
  }
  WindowsServiceManager scm;
};

TEST_F(WindowsServices, RegisterStartPingStopDelete) {
  ServiceConfig config;
  config.binary_path = test_service_command();
  config.display_name = "Tovan 测试";
  ASSERT_TRUE(scm.create_service(kService, config)) << last_os_error().text();
  EXPECT_EQ(scm.create_service(kService, config).error().code, kErrorServiceExists);
  ASSERT_TRUE(scm.set_description(kService, "描述"));
  // The whole configuration is sent again with one field changed. Automatic start only concerns
  // system start, so the service is still stopped afterwards.
  config.start_type = kServiceAutoStart;
  ASSERT_TRUE(scm.change_config(kService, config));
  EXPECT_EQ(scm.query_status(kService)->state, ServiceState::Stopped);

  // The installer's descriptor: the owner may start, query and interrogate.
  const std::string sddl = std::string(kDefaultServiceSddl) + "(A;;RPLCLO;;;" + current_user_sid() + ")";
  ASSERT_TRUE(scm.set_security(kService, sddl));
  auto stored = scm.query_security(kService);
  ASSERT_TRUE(stored) << stored.error().text();
  // Only the access list comes back, without owner or group in front of it.
  EXPECT_EQ(stored->substr(0, 2), "D:");
  if (!testing::under_wine()) {
    // Entries are compared instead of texts, because the system may spell the same rights and SIDs
    // in another way.
    EXPECT_EQ(entries(*stored), entries(sddl)) << *stored;
  }
  EXPECT_FALSE(scm.set_security(kService, "D:(A;;GA;;;S-1-)"));

  ASSERT_TRUE(scm.start_service(kService)) << last_os_error().text();
  // start_service can return while the service is still starting, so the process id and accepted
  // controls are read only once it reports Running.
  ASSERT_TRUE(eventually([&] { return scm.query_status(kService)->state == ServiceState::Running; }));
  auto running = scm.query_status(kService);
  EXPECT_NE(running->process_id, 0u);
  // An exact match: the test service takes stop and shutdown and no other control.
  EXPECT_EQ(running->controls_accepted, kServiceAcceptStop | kServiceAcceptShutdown);
  EXPECT_EQ(scm.start_service(kService).error().code, kErrorServiceAlreadyRunning);

  const std::string server = testing::service_account();
  std::string reply;
  // Running does not promise that the pipe is already open. Each try makes a new connection, so a
  // failure in opening, writing or reading starts again from the beginning.
  ASSERT_TRUE(eventually([&] {
    auto conn = open_pipe({}, kPipe, server);
    if (!conn) return false;
    if (!conn->write_all("ping\n")) return false;
    char buf[256];
    auto n = conn->read_some(buf, sizeof buf);
    if (!n) return false;
    reply.assign(buf, *n);
    return true;
  }));
  // The reply names the account the service runs as, which has to be the one open_pipe was given
  // for the server.
  EXPECT_EQ(reply, "pong " + server + "\n");

  auto stopping = scm.control_service(kService, kServiceControlStop);
  ASSERT_TRUE(stopping) << stopping.error().text();
  // Either state is right: it depends on how far the service has got by the time the control call
  // returns.
  EXPECT_TRUE(stopping->state == ServiceState::StopPending || stopping->state == ServiceState::Stopped);
  ASSERT_TRUE(eventually([&] { return scm.query_status(kService)->state == ServiceState::Stopped; }));
  EXPECT_EQ(scm.control_service(kService, kServiceControlStop).error().code, kErrorServiceNotActive);
  ASSERT_TRUE(scm.delete_service(kService));
  // It goes once its process has ended and no handle is left on it.
  EXPECT_TRUE(eventually([&] {
    // Made anew for each try and gone at its end, so the polling doesn't hold on to the service it
    // waits for.
    WindowsServiceManager other;
    auto opened = other.open_service(kService, kServiceQueryStatus);
    // Any other error, such as one for a service still marked for deletion, keeps the polling
    // going.
    return !opened && opened.error().code == kErrorServiceDoesNotExist;
  }));
}

TEST(WindowsServiceHost, DispatcherRefusesAProcessTheManagerDidNotStart) {
  WindowsServiceHost host;
  bool ran = false;
  auto result = host.run_dispatcher(kService, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  // Without a dispatcher connection there is no service to report for, so a status is refused as
  // well.
  EXPECT_FALSE(host.set_status(ServiceStatus{}));
}

}  // namespace
}  // namespace tovan::platform

#endif
