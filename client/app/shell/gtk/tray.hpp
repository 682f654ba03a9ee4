#pragma once
// The tray icon `tovan`: a StatusNotifierItem spoken directly over the
// session bus, with its menu of four items exported as a dbusmenu. A left
// click (Activate) shows the window and never opens the menu; a right click
// opens the menu, drawn by the host or, when the host asks the item
// (ContextMenu), by the program. Without a tray host the icon is simply not
// seen; the log says so once.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "tovan/shell/tray_menu.hpp"

namespace tovan::shell {

class Tray {
 public:
  // `on_item` is called with "show", "toggle", "share" or "quit";
  // `on_activate` on a left click.
  Tray(std::function<void(std::string_view)> on_item, std::function<void()> on_activate);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_tooltip(std::string_view text);
  void set_toggle(std::string_view label, bool enabled);

 private:
  struct MenuItem {
    const char* id;
    std::string label;
    bool enabled = true;
  };

  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer self);

  void export_objects(GDBusConnection* bus);
  void register_with_watcher();
  GVariant* item_properties(int id) const;
  GVariant* layout() const;
  void menu_changed(int id);
  void choose(int id);
  void pop_up_menu();

  std::function<void(std::string_view)> on_item_;
  std::function<void()> on_activate_;
  MenuItem items_[4];
  std::string tooltip_ = kTrayTooltip;
  guint revision_ = 1;
  GVariant* pixmaps_ = nullptr;  // a(iiay), every size of the program's icon
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint watch_ = 0;
  bool said_no_host_ = false;
  // The same items as a menu of the program's own, for hosts that ask the
  // item to show its menu.
  GtkWidget* menu_ = nullptr;
  GtkWidget* menu_items_[4] = {};
  struct Point {
    gint x = 0, y = 0;
  } menu_at_;
};

}  // namespace tovan::shell
