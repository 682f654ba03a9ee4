#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "tovan/platform/log.hpp"

namespace tovan::shell {

namespace {
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
}

Tray::Tray(std::function<void(std::string_view)> on_item) : on_item_(std::move(on_item)) {
  static constexpr std::pair<const char*, const char*> kItems[] = {
      {"show", "打开澜栈"}, {"toggle", "连接"}, {"share", "在手机上使用"}, {"quit", "退出"}};
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (int i = 0; i < 4; ++i) {
    items_[i] = {this, kItems[i].first};
    GtkWidget* item = gtk_menu_item_new_with_label(kItems[i].second);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, Item* it) {
                       it->tray->on_item_(it->id);
                     }),
                     &items_[i]);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    if (i == 0) show_ = item;
    if (i == 1) toggle_ = item;
  }
  gtk_widget_show_all(menu_);

  AppIndicator* ind =
      app_indicator_new("tovan", "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(ind, "澜栈");
  app_indicator_set_menu(ind, GTK_MENU(menu_));
  // The host opens the menu; the middle click (the only click an indicator
  // passes on) shows the window.
  app_indicator_set_secondary_activate_target(ind, show_);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = ind;

  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer) {
        static bool said = false;
        if (!said) {
          said = true;
          platform::log_line(platform::kLevelInfo, "tray no tray host; start the program again to show the window");
        }
      },
      nullptr, nullptr);
}

Tray::~Tray() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::set_tooltip(std::string_view text) {
  const std::string t(text);
  app_indicator_set_title(static_cast<AppIndicator*>(indicator_), t.c_str());
}

void Tray::set_toggle(std::string_view label, bool enabled) {
  const std::string l(label);
  gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_), l.c_str());
  gtk_widget_set_sensitive(toggle_, enabled);
}

}  // namespace tovan::shell
