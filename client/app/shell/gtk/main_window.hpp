#pragma once
// The one window `main`: 360 by 560, no native frame, not resizable, hidden
// at creation, showing the embedded page in a web view on the application's
// own scheme. The page reaches the application only through its bridge.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "tovan/app/commands/command_handler.hpp"
#include "tovan/shell/event_gate.hpp"

namespace tovan::shell {

class MainWindow {
 public:
  struct Hooks {
    std::function<void()> focus_gained;
    std::function<void()> closed_by_automation;  // WebDriver ended its session
    std::function<void()> view_wanted;           // shown again after a view was held
  };

  MainWindow(GtkApplication* app, app::CommandHandler& commands, bool automation, Hooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shown, restored from minimised, focused.
  void show();
  void hide();
  void minimize();
  // Hands an event to the page, or holds it while the window is out of
  // sight; dropped when the name or payload is bad.
  void emit(std::string_view event, std::string payload_json);

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, MainWindow* self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, MainWindow* self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, MainWindow* self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, MainWindow* self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, MainWindow* self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, MainWindow* self);
  static void on_view_close(WebKitWebView*, MainWindow* self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* s, MainWindow* self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason r,
                                        MainWindow* self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, MainWindow* self);

  void handle(std::string message, JSCContext* ctx, WebKitScriptMessageReply* reply);
  void deliver(std::string_view event, std::string_view payload_json);
  void update_shown();
  void start_dragging();

  app::CommandHandler& commands_;
  bool automation_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  EventGate gate_{[this](std::string_view e, std::string_view p) { deliver(e, p); }, "view"};
  bool iconified_ = false;
  bool refusal_logged_ = false;
  // The last left-button press over the page, for moving the window when the
  // page asks from a drag region.
  struct Press {
    bool down = false;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace tovan::shell
