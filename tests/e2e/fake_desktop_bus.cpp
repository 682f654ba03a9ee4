// Stands in for the desktop's notification service and tray watcher on a
// test session bus: owns org.freedesktop.Notifications and
// org.kde.StatusNotifierWatcher, answers as they do, and records every call
// as one JSON line in the file named by its argument. The test presses
// notification buttons through org.tovan.FakeDesktop.Invoke(id, action).

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Set once from the argument before anything is recorded, and read by each record() call
// afterwards.
std::string g_record;
GDBusConnection* g_bus = nullptr;
guint32 g_next_id = 1;

// Reopens the file in append mode on each call and closes it on return, so the line is out of this
// process's buffers before the caller goes on and a test can read along. dump() without an indent
// escapes newlines inside strings, which keeps one call on one line.
void record(const nlohmann::json& line) {
  std::ofstream out(g_record, std::ios::app);
  out << line.dump() << "\n";
}

// main picks the interfaces out of this text by position (0, 1, 2), so their order must match its
// objects table. GDBus also checks the arguments of incoming calls against these signatures before
// on_call runs, which is why the format strings there can unpack without checking types.
const char* kXml = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.tovan.FakeDesktop">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

std::string g_items;  // the last registered item "sender/path"

// Serves all three objects and chooses by method name alone, which works because no name occurs in
// two of the interfaces. Each branch must answer inv exactly once: without an answer the caller
// waits until its timeout, and an answer gives up the reference to inv.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
             const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string m = method;
  if (m == "GetCapabilities") {
    // The closing nullptr is needed because the ^as format counts the strings up to it.
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tovan", "1", "1.2"));
  } else if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant* actions;
    GVariant* hints;
    gint32 timeout;
    // The &s strings are borrowed from params and stay valid only as long as it does. The two @
    // values come back as new references, hence the unref calls below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    nlohmann::json acts = nlohmann::json::array();
    gsize n = 0;
    // Only the returned array is ours; its strings still belong to actions. They are therefore
    // copied into acts before actions is released.
    const gchar** strv = g_variant_get_strv(actions, &n);
    for (gsize i = 0; i < n; ++i) acts.push_back(strv[i]);
    g_free(strv);
    g_variant_unref(actions);
    g_variant_unref(hints);
    // Taken once so that the record and the reply carry the same number: the first Notify gets 1,
    // the next 2. A test reads it from the record and hands it to Invoke.
    const guint32 id = g_next_id++;
    record({{"call", "Notify"}, {"id", id}, {"app", app}, {"summary", summary}, {"body", body},
            {"actions", acts}, {"sender", sender}});
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  } else if (m == "CloseNotification") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "RegisterStatusNotifierItem") {
    const gchar* service;
    g_variant_get(params, "(&s)", &service);
    // An item may register by object path or by bus name. A path needs its owner in front: sender
    // ":1.7" with "/StatusNotifierItem" gives ":1.7/StatusNotifierItem". A name is kept as it
    // came.
    g_items = service[0] == '/' ? std::string(sender) + service : service;
    record({{"call", "RegisterStatusNotifierItem"}, {"service", service}, {"sender", sender}});
    g_dbus_connection_emit_signal(bus, nullptr, path, "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", g_items.c_str()), nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "Invoke") {
    guint32 id;
    const gchar* action;
    g_variant_get(params, "(u&s)", &id, &action);
    record({{"call", "Invoke"}, {"id", id}, {"action", action}});
    // Sent from the notification object's path, not the one Invoke was called on, because clients
    // subscribe to the signal there. The null destination broadcasts it, and each client has to
    // compare the id with its own.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s.%s",
                                          iface, method);
  }
}

// Only the watcher interface declares properties, so the name is enough to choose by. What falls
// through to the end is RegisteredStatusNotifierItems.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                 GError**, gpointer) {
  const std::string p = prop;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  const gchar* items[] = {g_items.c_str(), nullptr};
  // Before the first registration the length is 0, which gives an empty array instead of one
  // holding an empty string.
  return g_variant_new_strv(g_items.empty() ? nullptr : items, g_items.empty() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_desktop_bus RECORD_FILE\n");
    return 2;
  }
  g_record = argv[1];
  GError* err = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    std::fprintf(stderr, "fake_desktop_bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
  // The setter is null because the XML declares its properties read-only.
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  const std::pair<const char*, int> objects[] = {
      {"/org/freedesktop/Notifications", 0}, {"/StatusNotifierWatcher", 1}, {"/org/tovan/FakeDesktop", 2}};
  // Objects go up before the names are requested, so a client that reacts to a name appearing
  // finds the object already there.
  for (const auto& [path, i] : objects) {
    g_dbus_connection_register_object(g_bus, path, info->interfaces[i], &vtable, nullptr, nullptr, &err);
  }
  for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher",
                           "org.tovan.FakeDesktop"}) {
    GVariant* r = g_dbus_connection_call_sync(
        g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) {
      std::fprintf(stderr, "fake_desktop_bus: %s\n", err->message);
      return 1;
    }
    g_variant_unref(r);
  }
  // Written after the three name requests and before the loop starts. The handlers run only from
  // that loop, so this line precedes any call this process records, and a test can wait for it
  // before starting its client.
  record({{"call", "ready"}});
  // Nothing quits this loop. The process runs until it is killed or the session bus closes, since
  // the shared connection exits the process by default.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
