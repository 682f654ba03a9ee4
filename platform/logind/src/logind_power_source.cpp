// Power and session announcements from logind on the system bus, turned into
// the messages the power-events handler answers.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "tovan/platform/power_events.hpp"

namespace tovan::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// Owns the error a GLib call fills in and frees it at scope end. GLib wants the pointer still null
// when it is passed in, so one object may serve several calls only while the earlier ones have
// succeeded, as in `run`.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// `run` blocks its thread in a GLib main loop until `stop`, which may come from another thread.
// `mu_` guards the three fields below. `stopped_` is never reset, so a `run` after a `stop` sets
// up, skips the loop and cleans up again.
class LogindPowerSource final : public PowerEventSource {
 public:
  tl::expected<void, std::string> run(const PowerMessageHandler& handler) override;
  void stop() override;

 private:
  // Lives on the stack of `run` and is handed to the signal callbacks by address, so it must not
  // move or go away while a subscription can still fire.
  struct Listening {
    const PowerMessageHandler* handler;
    GDBusConnection* bus;
    std::string session_path;
    int inhibitor = -1;
  };

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer data);
  static void take_inhibitor(Listening& l);
  static void release_inhibitor(Listening& l);
  static gboolean quit(gpointer loop);

  std::mutex mu_;
  bool stopped_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

// A delay lock gives the handler time to hand the proxy settings back before
// the machine goes down; logind waits for it up to its own limit.
void LogindPowerSource::take_inhibitor(Listening& l) {
  // One lock at a time: overwriting the descriptor would leak the old one and keep that lock held.
  if (l.inhibitor >= 0) return;
  GErrorText err;
  GUnixFDList* fds = nullptr;
  // A refusal or the two-second timeout is not handed on: `inhibitor` stays -1 and listening goes
  // on without a delay lock.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      l.bus, kLogind, kManagerPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", "Tovan", "Handing back the proxy settings", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, &err.error);
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply holds only an index into the descriptor list. The getter returns a duplicate,
    // which stays open after the list is released and is ours to close; on failure it gives -1,
    // the value for no lock.
    if (fds) l.inhibitor = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
}

void LogindPowerSource::release_inhibitor(Listening& l) {
  // Closing the descriptor is what gives the lock back. Resetting it to -1 lets the call at the
  // end of `run` follow one made at shutdown without closing twice.
  if (l.inhibitor >= 0) ::close(l.inhibitor);
  l.inhibitor = -1;
}

// Called on the thread of `run` from its main context, so the handler runs there too and holds up
// later signals until it returns. Each branch checks the parameter type first, because
// `g_variant_get` requires a matching format.
void LogindPowerSource::on_signal(GDBusConnection*, const gchar*, const gchar* path,
                                  const gchar* iface, const gchar* member, GVariant* params,
                                  gpointer data) {
  auto& l = *static_cast<Listening*>(data);
  const std::string_view name = member ? member : "";
  auto deliver = [&](std::uint32_t message, std::uint64_t wparam) {
    (*l.handler)(PowerMessage{message, wparam});
  };
  if (name == "PrepareForSleep" && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
    gboolean starting = FALSE;
    g_variant_get(params, "(b)", &starting);
    deliver(kWmPowerBroadcast, starting ? kPbtApmSuspend : kPbtApmResumeSuspend);
  } else if (name == "PrepareForShutdown" && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
    gboolean starting = FALSE;
    g_variant_get(params, "(b)", &starting);
    if (starting) {
      deliver(kWmQueryEndSession, 0);
      // Only after the handler has returned: letting go earlier would allow the shutdown to
      // proceed while it is still working.
      release_inhibitor(l);
    } else {
      deliver(kWmEndSession, 0);  // the shut-down was called off
      take_inhibitor(l);
    }
  } else if (name == "SessionRemoved" && g_variant_is_of_type(params, G_VARIANT_TYPE("(so)"))) {
    const gchar* id = nullptr;
    const gchar* removed = nullptr;
    // The "&" formats borrow the strings from `params`, so they are not freed and must not be kept
    // beyond this call.
    g_variant_get(params, "(&s&o)", &id, &removed);
    if (!l.session_path.empty() && l.session_path == removed) deliver(kWmEndSession, 1);
  } else if (name == "PropertiesChanged" && path && l.session_path == path && iface &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
    GVariant* changed = g_variant_get_child_value(params, 1);
    const gchar* state = nullptr;
    // `state` points into `changed`, which is therefore released only after the comparison. A
    // session that turns "closing" and is then removed delivers the same message twice.
    if (g_variant_lookup(changed, "State", "&s", &state) && std::string_view(state) == "closing")
      deliver(kWmEndSession, 1);
    g_variant_unref(changed);
  }
}

gboolean LogindPowerSource::quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // Removes the idle source after this one call.
  return G_SOURCE_REMOVE;
}

tl::expected<void, std::string> LogindPowerSource::run(const PowerMessageHandler& handler) {
  GMainContext* context = g_main_context_new();
  // Must come before the connection and subscriptions are made, since GDBus delivers signals to
  // the context that is the thread's default at subscription. Every way out of `run` has to undo
  // it through `leave`, on this same thread.
  g_main_context_push_thread_default(context);
  auto leave = [&] {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };

  // A connection of its own, so its signals arrive on this thread's context.
  GErrorText err;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &err.error)
              : nullptr;
  g_free(address);
  if (!bus) {
    leave();
    return tl::unexpected("no system bus: " + err.text());
  }
  // Losing the bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  Listening l{&handler, bus, {}, -1};
  GErrorText no_session;
  // Finding no session is not an error: the path stays empty, the session's property subscription
  // is skipped and removals are ignored, while sleep and shutdown are still reported.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kLogind, kManagerPath, kManager, "GetSessionByPID",
      g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &no_session.error);
  if (reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    l.session_path = path;
    g_variant_unref(reply);
  }

  // The last subscription filters on the signal's first argument, the interface whose properties
  // changed. An id of 0 marks a subscription that was not made.
  guint subs[] = {
      g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &l, nullptr),
      g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForShutdown", kManagerPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &l, nullptr),
      g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "SessionRemoved", kManagerPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &l, nullptr),
      l.session_path.empty()
          ? 0u
          : g_dbus_connection_signal_subscribe(bus, kLogind, "org.freedesktop.DBus.Properties",
                                               "PropertiesChanged", l.session_path.c_str(), kSession,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &l, nullptr),
  };
  take_inhibitor(l);

  GMainLoop* loop = g_main_loop_new(context, FALSE);
  bool run_loop = false;
  {
    // Checking `stopped_` and publishing the loop under one lock leaves no gap: an earlier `stop`
    // is seen here, a later one finds `loop_` and queues its quit.
    std::lock_guard lock(mu_);
    run_loop = !stopped_;
    context_ = context;
    loop_ = loop;
  }
  if (run_loop) g_main_loop_run(loop);
  {
    // Cleared before the loop is released, so a late `stop` cannot reach a freed loop.
    std::lock_guard lock(mu_);
    context_ = nullptr;
    loop_ = nullptr;
  }
  g_main_loop_unref(loop);
  for (guint s : subs)
    if (s) g_dbus_connection_signal_unsubscribe(bus, s);
  release_inhibitor(l);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // Pending unsubscribe notifications still refer to `l`; let them run.
  while (g_main_context_iteration(context, FALSE)) {
  }
  leave();
  return {};
}

void LogindPowerSource::stop() {
  std::lock_guard lock(mu_);
  // Set before looking at `loop_`, so that a stop arriving before `run` has published its loop
  // still counts.
  stopped_ = true;
  if (!loop_) return;
  // Attached rather than called: a quit before the loop has begun to run
  // would be forgotten when it starts.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, quit, loop_, nullptr);
  g_source_attach(idle, context_);
  // The context took its own reference when the source was attached.
  g_source_unref(idle);
}

}  // namespace

std::unique_ptr<PowerEventSource> make_logind_power_source() {
  return std::make_unique<LogindPowerSource>();
}

std::unique_ptr<PowerEventSource> make_system_power_source() { return make_logind_power_source(); }

}  // namespace tovan::platform
