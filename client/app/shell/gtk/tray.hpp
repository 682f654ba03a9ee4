#pragma once
// The tray icon `tovan` (Ayatana AppIndicator) with its four items. Without a
// tray host the icon is simply not seen; the log says so once.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

namespace tovan::shell {

class Tray {
 public:
  // Called with the item id: "show", "toggle", "share" or "quit".
  explicit Tray(std::function<void(std::string_view)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_tooltip(std::string_view text);
  void set_toggle(std::string_view label, bool enabled);

 private:
  std::function<void(std::string_view)> on_item_;
  struct Item {
    Tray* tray;
    const char* id;
  };
  Item items_[4];
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* toggle_ = nullptr;
  void* indicator_ = nullptr;  // AppIndicator*
  guint watch_ = 0;
};

}  // namespace tovan::shell
