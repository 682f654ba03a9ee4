#pragma once
// Desktop notifications (libnotify) with the `announce` action type: the
// buttons `view` "查看公告" and `close` "关闭"; a click on the notification
// itself is the action `tap`. Without a notification service they are
// dropped; the log says so once.

#include <functional>
#include <string>
#include <string_view>

namespace tovan::shell {

class Notifier {
 public:
  explicit Notifier(std::function<void(std::string_view action)> on_action);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void show_announcement(std::string_view text);

 private:
  void unavailable(const char* why);
  std::function<void(std::string_view)> on_action_;
  bool ready_ = false;
  bool said_ = false;
};

}  // namespace tovan::shell
