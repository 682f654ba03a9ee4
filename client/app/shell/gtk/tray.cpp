/*
 * Puts an icon with a four-item menu in the desktop's tray by exporting two D-Bus objects, and
 * reports choices through two callbacks. The constructor builds a GTK menu and asks for the
 * session bus; on_bus then leads to export_objects, which registers the objects and calls
 * register_with_watcher when a watcher appears. Clicks from the host's menu and from the GTK one
 * both end in choose. Both menus draw on items_, so set_toggle changes it first and menu_changed
 * then updates the GTK widget and signals the hosts.
 */
#include "tray.hpp"

#include <string>
#include <utility>
#include <vector>

#include "program_icon.hpp"
#include "tovan/shell/tray_menu.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::shell {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description, and the handlers below must return the
// types it gives. The order of the two interfaces counts: export_objects takes them by index, 0
// for the item and 1 for the menu.
const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/>
      <arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// Parsed on first use and kept for the life of the program, so later calls get the same
// description.
GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return info;
}

// The icon as the protocol carries it: ARGB32, each pixel in network order.
GVariant* icon_pixmaps() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (GdkPixbuf* p : program_icons()) {
    // The width serves for both sides, so the pictures have to be square.
    const int size = gdk_pixbuf_get_width(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    const int channels = gdk_pixbuf_get_n_channels(p);
    // Four bytes a pixel: a 16 by 16 icon takes 16 * 16 * 4 = 1024 bytes.
    GByteArray* argb = g_byte_array_sized_new(static_cast<guint>(size * size * 4));
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Rows may be padded, so a row is found by the stride and not by size * channels.
        const guchar* s = px + y * stride + x * channels;
        // GdkPixbuf stores red, green, blue and perhaps alpha; here alpha moves to the front. An
        // opaque 10, 20, 30 becomes 255, 10, 20, 30, and a picture without an alpha channel counts
        // as opaque.
        const guchar pixel[4] = {channels == 4 ? s[3] : guchar{255}, s[0], s[1], s[2]};
        g_byte_array_append(argb, pixel, 4);
      }
    }
    // This call uses up the array. The variant made next holds its own reference to the bytes, so
    // the local one can go.
    GBytes* bytes = g_byte_array_free_to_bytes(argb);
    g_variant_builder_add(&list, "(ii@ay)", size, size,
                          g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    g_bytes_unref(bytes);
  }
  // Sinking the floating reference gives the tray a lasting one, so the same value can answer many
  // property reads; the destructor drops it.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

}  // namespace

// The count of four is repeated in the loops and id checks below, so a fifth entry means changing
// those too. A menu id is the index in items_ plus one, because id 0 is the root of the exported
// menu.
Tray::Tray(std::function<void(std::string_view)> on_item, std::function<void()> on_activate)
    : on_item_(std::move(on_item)),
      on_activate_(std::move(on_activate)),
      items_{{kTrayMenu[0].id, kTrayMenu[0].label}, {kTrayMenu[1].id, kTrayMenu[1].label},
             {kTrayMenu[2].id, kTrayMenu[2].label}, {kTrayMenu[3].id, kTrayMenu[3].label}} {
  pixmaps_ = icon_pixmaps();

  menu_ = gtk_menu_new();
  // The menu has no parent widget to own it, so the floating reference is taken here and released
  // in the destructor.
  g_object_ref_sink(menu_);
  for (int i = 0; i < 4; ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(items_[i].label.c_str());
    // The id travels with the widget, so one handler serves the four items: the widget for
    // items_[2] carries 3, and choose(3) finds items_[2] again.
    g_object_set_data(G_OBJECT(item), "tovan-menu-id", GINT_TO_POINTER(i + 1));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, Tray* self) {
                       self->choose(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), "tovan-menu-id")));
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    menu_items_[i] = item;
  }
  gtk_widget_show_all(menu_);

  // The bus is reached without blocking the window's thread.
  cancel_ = g_cancellable_new();
  // on_bus gets a bare pointer to the tray, and cancelling in the destructor is what keeps it from
  // using that pointer too late.
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this);
}

// Cancelling comes first, so pending calls end in the cancelled error and their callbacks leave
// the tray alone. An id of 0 means that step never happened, as when the bus was not reached. The
// objects are unregistered while bus_ is still held.
Tray::~Tray() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (bus_) {
    if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
    g_object_unref(bus_);
  }
  g_variant_unref(pixmaps_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

// Runs on the main loop after the constructor has returned. The tray pointer is used only on
// success, and the reference from g_bus_get_finish passes to the tray, whose destructor drops it.
void Tray::on_bus(GObject*, GAsyncResult* result, gpointer p) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  if (!bus) {
    // Cancelled means the tray is gone already.
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      platform::log_line(platform::kLevelInfo, std::string("tray no session bus: ") + err->message);
    }
    g_error_free(err);
    return;
  }
  static_cast<Tray*>(p)->export_objects(bus);
}

// The menu is tried only if the item was registered, so err receives at most one error. If either
// is missing, the watcher is not watched and no host is told of the tray.
void Tray::export_objects(GDBusConnection* bus) {
  bus_ = bus;
  // The empty third slot is the property setter: the properties in kXml are declared read-only.
  static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
  GError* err = nullptr;
  item_object_ = g_dbus_connection_register_object(bus_, kItemPath, interfaces()->interfaces[0], &item_vtable,
                                                   this, nullptr, &err);
  if (item_object_) {
    menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, interfaces()->interfaces[1], &menu_vtable,
                                                     this, nullptr, &err);
  }
  if (!item_object_ || !menu_object_) {
    platform::log_line(platform::kLevelError, std::string("tray not exported: ") + err->message);
    g_error_free(err);
    return;
  }
  // A host may come and go (a panel restarting): register with each one.
  watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        // Called when the watcher is found and again when it gains a new owner, which puts the
        // icon back after a panel restart.
        static_cast<Tray*>(self)->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<Tray*>(p);
        // Also called if nobody owns the name when the watch begins, so a desktop without a host
        // is noted early. The flag is not reset, so the message appears once per tray.
        if (std::exchange(self->said_no_host_, true)) return;
        platform::log_line(platform::kLevelInfo, "tray no tray host; start the program again to show the window");
      },
      this, nullptr);
}

// Names the item by its object path alone, since this code claims no bus name of its own. The call
// does not block; its result matters only for the log.
void Tray::register_with_watcher() {
  g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         +[](GObject* bus, GAsyncResult* result, gpointer) {
                           // The callback is given no tray pointer, so it can finish after the
                           // tray is gone. Cancellation is the normal end in that case and is not
                           // logged.
                           GError* err = nullptr;
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &err);
                           if (r) {
                             g_variant_unref(r);
                           } else {
                             if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                               platform::log_line(platform::kLevelError,
                                                  std::string("tray not registered: ") + err->message);
                             }
                             g_error_free(err);
                           }
                         },
                         nullptr);
}

void Tray::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  const std::string_view m = method;
  // Methods that do nothing here are answered too, so the host is not left waiting for a reply.
  g_dbus_method_invocation_return_value(inv, nullptr);
  // A left click shows the window; the host sends it on release. The middle
  // click and the wheel do nothing.
  if (m == "Activate") {
    self->on_activate_();
  } else if (m == "ContextMenu") {
    // Stored in the tray and not in a local, because the menu's position function reads it through
    // a pointer that must stay valid while the menu is up.
    g_variant_get(params, "(ii)", &self->menu_at_.x, &self->menu_at_.y);
    self->pop_up_menu();
  }
}

// Each value must have the type kXml declares for that property. A newly made variant is floating
// and GDBus takes it over.
GVariant* Tray::on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("tovan");
  if (n == "Title") return g_variant_new_string("澜栈");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // GDBus drops a reference after sending the value, so it is given an extra one; otherwise the
  // first read would use up the tray's own.
  if (n == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (n == "ToolTip") {
    // The fields are icon name, icon pictures, title and text. The tooltip goes in the title and
    // the rest stay empty.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->tooltip_.c_str(), "");
  }
  // Tells the host that a plain click should send Activate and not open the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // the names of theme icons: none
}

// Takes ids 0 to 4 and does not check them, so callers must. Id 0 is the root, which has no entry
// in items_ and only says that it holds a submenu; id 3 reads items_[2]. The result is floating,
// for the caller to sink or place in another variant.
GVariant* Tray::item_properties(int id) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const MenuItem& item = items_[id - 1];
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds the whole tree: root 0 with children 1 to 4, each with an empty child list because there
// are no nested menus.
GVariant* Tray::layout() const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (int id = 1; id <= 4; ++id) {
    g_variant_builder_add(&children, "v",
                          g_variant_new("(i@a{sv}@av)", id, item_properties(id),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
  }
  return g_variant_new("(i@a{sv}@av)", 0, item_properties(0), g_variant_builder_end(&children));
}

void Tray::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  const std::string_view m = method;
  auto valid = [](gint32 id) { return id >= 0 && id <= 4; };
  if (m == "GetLayout") {
    gint32 parent = 0;
    // The depth and the list of property names are skipped, so a host gets the full layout
    // whatever limits it asks for.
    g_variant_get(params, "(ii@as)", &parent, nullptr, nullptr);
    if (!valid(parent)) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
      return;
    }
    // An item other than the root is returned as a tree of its own with no children.
    GVariant* tree = parent == 0 ? self->layout()
                                 : g_variant_new("(i@a{sv}@av)", parent, self->item_properties(parent),
                                                 g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    // The revision sent here is the one LayoutUpdated announces, so a host can tell whether its
    // copy is current.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", self->revision_, tree));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize n = g_variant_n_children(ids);
    // Walking the known ids and not the request gives each item at most once and leaves unknown
    // ids out: a request for 3, 9, 3 returns item 3 alone. An empty request returns the root and
    // the four items.
    for (gint32 id = 0; id <= 4; ++id) {
      bool wanted = n == 0;
      for (gsize i = 0; i < n && !wanted; ++i) {
        gint32 asked = 0;
        g_variant_get_child(ids, i, "i", &asked);
        wanted = asked == id;
      }
      if (wanted) g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // The lookup does not consume the dictionary, so its floating reference is sunk here and
    // dropped after use. An id out of range and an unknown name both leave value null and get the
    // same error.
    GVariant* props = valid(id) ? g_variant_ref_sink(self->item_properties(id)) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props) g_variant_unref(props);
    if (!value) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event" || m == "EventGroup") {
    // Answered before the choice runs: quitting may end the program.
    std::vector<gint32> clicked;
    // Collects clicks on real items; other events, the root and ids out of range are ignored
    // without an error.
    auto take = [&](gint32 id, const gchar* event) {
      if (valid(id) && id != 0 && g_strcmp0(event, "clicked") == 0) clicked.push_back(id);
    };
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      take(id, event);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) take(id, event);
      g_variant_iter_free(events);
      // The reply lists ids that were not found. It is sent empty, even when take has skipped
      // some.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    for (gint32 id : clicked) self->choose(id);
  } else if (m == "AboutToShow") {
    // FALSE tells the host that it need not fetch the layout again before opening; menu_changed
    // has already signalled changes.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai@ai)", none, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
  }
}

// As with the item, the types must match kXml: IconThemePath is a list of strings here, so the
// fallback is an empty list and not an empty string.
GVariant* Tray::on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// Where both menus meet. The receiver gets the entry's text id and not its number or label, so
// changing a label does not affect it; a number outside 1 to 4 is ignored.
void Tray::choose(int id) {
  if (id >= 1 && id <= 4) on_item_(items_[id - 1].id);
}

void Tray::pop_up_menu() {
  // At the point the host names: the icon's place on the screen.
  auto at = +[](GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer p) {
    // GTK may ask for the position again while it lays the menu out, so the point is read from the
    // tray each time. push_in asks GTK to keep the menu on the screen.
    const auto* point = static_cast<const Point*>(p);
    *x = point->x;
    *y = point->y;
    *push_in = TRUE;
  };
  gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, at, &menu_at_, 3, gtk_get_current_event_time());
}

// Takes a menu id from 1 to 4 and expects items_ to hold the new values already.
void Tray::menu_changed(int id) {
  GtkWidget* widget = menu_items_[id - 1];
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), items_[id - 1].label.c_str());
  gtk_widget_set_sensitive(widget, items_[id - 1].enabled);
  // Without an exported menu there is nobody to signal. The change is not lost, since a host that
  // comes later reads items_ through GetLayout.
  if (!bus_ || !menu_object_) return;
  // Raised before the signals go out, so a host that answers them with GetLayout sees the new
  // number.
  ++revision_;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", id, item_properties(id));
  // The first signal carries the changed item itself, the second array being for removed
  // properties. LayoutUpdated then names root 0, for hosts that read the whole tree again.
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                              g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
                                nullptr);
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

// NewToolTip carries no text; the host reads the ToolTip property in response, so tooltip_ has to
// be set before the signal. Before the export the text is just kept for the first read.
void Tray::set_tooltip(std::string_view text) {
  tooltip_ = std::string(text);
  if (bus_ && item_object_) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
  }
}

// kTrayToggleIndex counts from 0 and menu ids from 1, hence the plus one.
void Tray::set_toggle(std::string_view label, bool enabled) {
  items_[kTrayToggleIndex].label = std::string(label);
  items_[kTrayToggleIndex].enabled = enabled;
  menu_changed(kTrayToggleIndex + 1);
}

}  // namespace tovan::shell
