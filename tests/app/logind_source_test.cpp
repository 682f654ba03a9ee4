// The logind source against a stand-in logind on a bus daemon of the test's
// own, given to the source as the system bus.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/platform/power_events.hpp"
#include "tovan/platform/process.hpp"

namespace tovan::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// GDBus checks incoming calls against this description before they reach on_call, so a method or
// argument type not listed here is refused by the library. Signals need no entry, since emitting
// does not consult it.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// Waits on a condition that another thread makes true, with a deadline.
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so one that came true during the last sleep still
  // counts. The deadline is looked at between tests and does not interrupt a ready() that blocks.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Opens a private connection, not the process's shared one, so closing it disturbs nobody else.
// Returns null on failure, with the reason dropped; otherwise the caller owns the reference.
GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Connecting includes authentication and the bus's greeting, so success shows that the daemon is
// serving and not merely that its socket exists.
bool bus_answers(const std::string& address) {
  GDBusConnection* bus = connect_bus(address);
  if (!bus) return false;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return true;
}

// Plays logind's part on the test bus: method calls are answered on thread_, which runs the main
// loop, while the test thread emits signals and asks about the locks. Both threads touch
// inhibitor_reads_, hence mu_. If the connection fails the constructor returns early and no thread
// starts, so check ready() before calling emit().
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = connect_bus(address);
    g_main_context_pop_thread_default(context_);
    if (!bus_) return;
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeLogind::on_call, nullptr, nullptr, {}};
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Pushing context_ here makes on_call run on thread_; otherwise the calls would wait on the
    // global default context, which this code does not run.
    g_main_context_push_thread_default(context_);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info_->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeLogind() {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    // The join above means on_call can no longer add to the list, so it is read without the lock.
    for (int fd : inhibitor_reads_) ::close(fd);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) g_object_unref(bus_);
    g_main_context_unref(context_);
  }

  bool ready() const { return bus_ != nullptr; }

  // Without a destination the signal goes to every subscriber. The floating args are consumed by
  // the emit call, and the flush returns once the message has left the queue.
  void emit(const char* member, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", member, args, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Counts the locks handed out so far. Releasing one does not lower the number, so a lock taken
  // again shows as 2.
  int inhibits() {
    std::lock_guard lock(mu_);
    return static_cast<int>(inhibitor_reads_.size());
  }
  // The read end of the n-th delay lock handed out.
  int inhibitor(int n) {
    std::lock_guard lock(mu_);
    // Counting starts at 0, and at() throws for a lock not handed out yet. The descriptor stays
    // owned by this object, so callers must not close it.
    return inhibitor_reads_.at(static_cast<std::size_t>(n));
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant*, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (std::string_view(method) == "GetSessionByPID") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kSessionPath));
      return;
    }
    // The pipe stands for the delay lock: the caller gets the write end, and the read end kept
    // here reaches end of file once all copies of the write end are closed. O_CLOEXEC keeps a
    // spawned program from inheriting a copy and holding the lock open.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    // The 0 is an index into the descriptor list, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), fds);
    // The list owns this process's copy of the write end, so a reference kept here would hold the
    // pipe open after the source had let go.
    g_object_unref(fds);
    std::lock_guard lock(self->mu_);
    self->inhibitor_reads_.push_back(ends[0]);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> inhibitor_reads_;
};

// True once the other end of the pipe is closed.
bool closed(int read_end) {
  // A closed write end wakes poll with a hang-up even though just POLLIN is asked for, and read
  // then returns 0. A timeout or an actual byte gives false.
  pollfd p{read_end, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  return ::read(read_end, &c, 1) == 0;
}

// Points the system bus address at the test's bus for the object's lifetime. Create it before the
// source connects and keep it until the listening thread has ended, since the environment is
// shared by the whole process.
class SystemBusVariable {
 public:
  explicit SystemBusVariable(const std::string& value) {
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows. An empty old_ means the variable was unset, and it is unset again at the end.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", value.c_str(), 1);
  }
  ~SystemBusVariable() {
    if (old_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

// Collects messages on the thread that runs the source while the test thread waits. The handler
// holds a pointer to this object, which must therefore outlive the run.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PowerMessage> messages;

  PowerMessageHandler handler() {
    return [this](const PowerMessage& m) -> std::intptr_t {
      std::lock_guard lock(mu);
      messages.push_back(m);
      cv.notify_all();
      return 1;
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // The condition is checked before sleeping, so messages that came before the wait are counted
    // too.
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
};

TEST(LogindPowerSource, WithoutASystemBusItSaysSoAndEnds) {
  testing::TempDir dir;
  SystemBusVariable bus("unix:path=" + (dir.path / "no-such-socket").string());
  auto source = make_logind_power_source();
  Received got;
  // Runs on the test's own thread, so the source has to return by itself here; nothing calls
  // stop().
  auto ran = source->run(got.handler());
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("no system bus: ")) << ran.error();
}

TEST(LogindPowerSource, LogindSignalsBecomePowerMessages) {
  testing::TempDir dir;
  const auto socket = dir.path / "bus";
  const std::string address = "unix:path=" + socket.string();
  // With --nofork the daemon stays the spawned process itself, so terminate() and wait() below act
  // on it and not on a parent that has already left.
  auto daemon = spawn_process("/usr/bin/dbus-daemon",
                              {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=" + address});
  ASSERT_TRUE(daemon) << daemon.error().text();
  // The socket file appears before the daemon listens on it.
  ASSERT_TRUE(eventually([&] { return bus_answers(address); }));
  SystemBusVariable bus(address);
  {
    FakeLogind logind(address);
    ASSERT_TRUE(logind.ready());

    auto source = make_logind_power_source();
    Received got;
    std::thread listener([&] { EXPECT_TRUE(source->run(got.handler())); });
    // The delay lock is asked for after the subscriptions are in place.
    ASSERT_TRUE(eventually([&] { return logind.inhibits() == 1; }));

    logind.emit("PrepareForSleep", g_variant_new("(b)", TRUE));
    logind.emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    // Another session's end must produce nothing: the four signals up to the next wait give three
    // messages, namely suspend, resume and the shut-down query.
    logind.emit("SessionRemoved", g_variant_new("(so)", "7", "/org/freedesktop/login1/session/_37"));
    logind.emit("PrepareForShutdown", g_variant_new("(b)", TRUE));
    ASSERT_TRUE(got.wait_for(3));
    EXPECT_TRUE(closed(logind.inhibitor(0)));  // let go once the shut-down was handled

    logind.emit("PrepareForShutdown", g_variant_new("(b)", FALSE));
    logind.emit("SessionRemoved", g_variant_new("(so)", "1", kSessionPath));
    ASSERT_TRUE(got.wait_for(5));
    EXPECT_EQ(got.messages, (std::vector<PowerMessage>{{kWmPowerBroadcast, kPbtApmSuspend},
                                                      {kWmPowerBroadcast, kPbtApmResumeSuspend},
                                                      {kWmQueryEndSession, 0},
                                                      {kWmEndSession, 0},
                                                      {kWmEndSession, 1}}));
    // Taken again when the shut-down was called off; logind notes it only
    // after its answer is on the way.
    EXPECT_TRUE(eventually([&] { return logind.inhibits() == 2; }));

    source->stop();
    listener.join();

    // A stop that comes before the listening has begun is not lost.
    auto early = make_logind_power_source();
    early->stop();
    // Would block the test if the earlier stop were forgotten. Reusing got is harmless because its
    // messages have already been compared.
    EXPECT_TRUE(early->run(got.handler()));
  }
  ASSERT_TRUE(daemon->terminate());
  (void)daemon->wait();
}

}  // namespace
}  // namespace tovan::platform
