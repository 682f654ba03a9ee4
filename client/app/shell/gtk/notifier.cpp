/*
 * Shows announcements through libnotify and passes the user's choice to on_action_.
 * show_announcement builds the notification, adds buttons if the server supports them, and leaves
 * the object alive until the server closes it. Failures go to unavailable, which uses said_ to log
 * just the first.
 */
#include "notifier.hpp"

#include <libnotify/notify.h>

#include <fmt/format.h>

#include "tovan/platform/log.hpp"
#include "tovan/shell/tray_menu.hpp"

namespace tovan::shell {

namespace {

// Asks the server at each announcement, so a replaced server is noticed. With no answer the list
// is null, the loop is skipped and the result is false.
bool server_has_actions() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* l = caps; l; l = l->next) {
    if (g_strcmp0(static_cast<const char*>(l->data), "actions") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace

Notifier::Notifier(std::function<void(std::string_view)> on_action)
    : on_action_(std::move(on_action)) {
  ready_ = notify_init("澜栈");
}

Notifier::~Notifier() {
  if (ready_) notify_uninit();
}

void Notifier::unavailable(const char* why) {
  if (said_) return;
  said_ = true;
  platform::log_line(platform::kLevelInfo, fmt::format("notifications unavailable: {}", why));
}

void Notifier::show_announcement(std::string_view text) {
  if (!ready_) return unavailable("no notification library");
  const std::string body(text);
  NotifyNotification* n = notify_notification_new(kAnnouncementTitle, body.c_str(), nullptr);
  if (server_has_actions()) {
    // The Notifier travels as a bare pointer, so it must outlive the notification's actions. The
    // id "default" becomes "tap", while "view" and "close" pass unchanged.
    auto cb = +[](NotifyNotification*, char* action, gpointer self) {
      const std::string_view id = action;
      static_cast<Notifier*>(self)->on_action_(id == "default" ? "tap" : id);
    };
    notify_notification_add_action(n, "default", "打开", cb, this, nullptr);
    notify_notification_add_action(n, "view", "查看公告", cb, this, nullptr);
    notify_notification_add_action(n, "close", "关闭", cb, this, nullptr);
  }
  // Kept until the server closes it, so its actions can still arrive.
  g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) {
                     g_object_unref(self);
                   }),
                   nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    unavailable(err ? err->message : "show failed");
    if (err) g_error_free(err);
    // A notification that was not shown gets no "closed" signal, so its reference is dropped here.
    g_object_unref(n);
  }
}

}  // namespace tovan::shell
