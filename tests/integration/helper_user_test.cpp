// The application runs as its user, never as root. After the helper's
// process dies it must start the service again by itself, with the start
// right the install granted that user, and drive a core through the pipe.

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../support/as_user.hpp"
#include "machine.hpp"
#include "tovan/app/controller/controller_client.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the connect flow does with the helper, as `user`, in a child of its
// own. 0 when a core answered; otherwise the step that failed.
int restart_and_start_a_core(const testing::LocalUser& user, const fs::path& root) {
  return testing::run_as(user, [&] {
    asio::io_context io;
    runtime::ThreadBlockingPool pool{2};
    platform::SystemSleeper sleeper;
    platform::SpawnElevation elevation;
    platform::FileServiceManager services{root};
    SystemHelperClient client{root, services, elevation};
    HelperLink link{client, pool, platform::system_clock(), sleeper};
    const auto run = [&](auto task) {
      auto done = asio::co_spawn(io, std::move(task), asio::use_future);
      io.restart();
      io.run();
      return done.get();
    };
    if (run(helper_status(link)) != HelperState::Stopped) return 10;
    if (!run(helper_blocking_op(link))) return 11;
    bool ready = false;
    for (int poll = 0; poll < 30 && !ready; ++poll) {
      ready = run(helper_status(link)) == HelperState::Ready;
      if (!ready) std::this_thread::sleep_for(300ms);
    }
    if (!ready) return 12;
    const Node hk{"香港 01", "hk.example.net", 443, Vless{"uuid", std::nullopt, transport::Tcp{}, security::None{}}};
    const CoreOptions options{fmt::format("127.0.0.1:{}", testing::free_port()), "0123456789abcdef0123456789abcdef",
                              std::nullopt, static_cast<std::uint16_t>(testing::free_port()), true};
    const std::string config = build_mihomo_config(options, proxy_id(hk), {}, true, false, std::nullopt);
    auto started = run(helper_request(link, request::Start{config, build_provider_file({hk})}));
    if (!started || !started->ok || !started->running) return 13;
    auto core = new_controller_client(options.controller_addr, options.secret);
    if (!testing::eventually([&] { return core->version().has_value(); })) return 14;
    run(helper_stop_core(link));
    return 0;
  });
}

// An installed helper under a root of its own, as an elevated install would
// leave it. The uninstall runs even when a check failed half-way, so no
// service process outlives its test.
class HelperAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = testing::nobody_user();
    if (!user_) GTEST_SKIP() << "needs root to install the helper and to act as another user";
    testing::lay_out_helper(root_.path, opt_);
    ::setenv("TOVAN_SYSTEM_ROOT", root_.path.c_str(), 1);
  }
  void TearDown() override {
    if (installed_) {
      EXPECT_EQ(helper_command({"uninstall"}), 0);
    }
    ::unsetenv("TOVAN_SYSTEM_ROOT");
  }

  int helper_command(const std::vector<std::string>& args) {
    auto child = elevation_.launch((opt_ / "tovan-helper").string(), args);
    return child ? child->wait().value_or(-1) : -1;
  }
  // The install the user allowed, raised, names `owner_uid` as the owner.
  void install_for(uid_t owner_uid) {
    ASSERT_EQ(helper_command({"install", "--owner-sid", platform::sid_for_uid(owner_uid)}), 0);
    installed_ = true;
    ASSERT_EQ(helper_command({"wait-ready", "--timeout", "10"}), 0);
  }

  std::optional<testing::LocalUser> user_;
  testing::TempDir root_;
  fs::path opt_ = root_.path / "opt";

 private:
  platform::SpawnElevation elevation_;
  bool installed_ = false;
};

TEST_F(HelperAsUser, TheUsersAppStartsAKilledHelperAgainAndDrivesACore) {
  ASSERT_NO_FATAL_FAILURE(install_for(user_->uid));
  platform::FileServiceManager services{root_.path};
  const auto first = services.query_status(helper::kServiceName)->process_id;
  ASSERT_NE(first, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(testing::eventually(
      [&] { return services.query_status(helper::kServiceName)->state == platform::ServiceState::Stopped; }));

  EXPECT_EQ(restart_and_start_a_core(*user_, root_.path), 0);
  const auto again = services.query_status(helper::kServiceName);
  EXPECT_NE(again->process_id, first);
  EXPECT_EQ(again->state, platform::ServiceState::Running);
}

// Whoever can open a lock can hold it: no lock of the installed helper, its
// pipe or the stand-ins under it may open for a user it did not name, and
// the helper answers while that user tries.
TEST_F(HelperAsUser, AnotherUserCannotOpenAnyLockOfTheHelper) {
  ASSERT_NO_FATAL_FAILURE(install_for(user_->uid + 1));

  std::vector<fs::path> locks;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path))
    if (entry.path().extension() == ".lock" || entry.path().filename() == ".lock") locks.push_back(entry.path());
  EXPECT_GE(locks.size(), 4u);  // the pipe's, the database's, the service keeper's, the machine hive's
  for (const auto& lock : locks)
    EXPECT_EQ(testing::run_as(*user_, [&] { return ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 1 : 0; }), 0)
        << lock;
  EXPECT_EQ(helper_command({"wait-ready", "--timeout", "2"}), 0);
}

}  // namespace
}  // namespace tovan::app
