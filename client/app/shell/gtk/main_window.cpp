/*
 * Builds the GTK window around one WebKit view, serves the page from the embedded assets and
 * carries traffic between page and application. A page call enters at on_message, which checks its
 * origin; handle then runs a window operation itself or passes a command to commands_, and the
 * reply goes back on the main thread. Events travel the other way: emit gives them to gate_, which
 * calls deliver to run them as script. Show, hide and minimise changes meet in update_shown, which
 * tells the gate whether the window can be seen.
 */
#include "main_window.hpp"

#include <memory>
#include <utility>

#include "bridge_script.hpp"
#include "main_thread.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/shell/assets.hpp"
#include "tovan/shell/page_policy.hpp"

namespace tovan::shell {

namespace {

// Used both as the default size and as the size request, so the window is not squeezed below it.
constexpr int kWidth = 360;
constexpr int kHeight = 560;
// In seconds: 300 makes one check every five minutes.
constexpr double kMemoryPollSeconds = 300;

// A scheme request has to be finished with a response or an error, or the load stays pending. The
// error is still this function's to free after the call.
void finish_not_found(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Serves the embedded files on tovan://localhost/, with the page's policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_address(uri)) return finish_not_found(request);
  // A path with no key and a key with no file both leave body empty, so they end in the same
  // not-found answer.
  const auto key = asset_key_for_path(webkit_uri_scheme_request_get_path(request));
  auto body = key ? find_asset(embedded_assets(), *key) : std::nullopt;
  if (!body) return finish_not_found(request);

  // The string moves to the heap because WebKit may read the stream after this function has
  // returned. GBytes borrows its buffer without a copy, and the free function deletes the string
  // when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string type(content_type(*key));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  // Holds the engine to the declared type instead of one guessed from the content, so content_type
  // has to be right for scripts and styles to load.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes over the headers, which is why they are not released with the other objects
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returns a new object that the caller must unref; the constructor does so once the view holds it.
// Script stays on because the page and its bridge run on it.
WebKitSettings* page_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_javascript(s, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_allow_modal_dialogs(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_html5_database(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  // The page is one small flat window whose only steady change is the
  // connected time, once a second. Composited, each such change is drawn
  // again through GL, which on a machine without a GPU means a software
  // renderer in both processes; painted directly, only the changed rect is.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return s;
}

// An ephemeral context whose web process checks its own memory seldom: the
// check reads the whole /proc/self/smaps, and the one small page of this
// window does not grow while it sits idle.
WebKitWebContext* page_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  // Both are passed at construction because they are construct-only properties. The context keeps
  // its own hold on them, so the local ones are released straight after.
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  return context;
}

}  // namespace

// The order matters: the scheme, the scripts and the message handler are in place before the last
// line starts the first load, so the start page finds its files and its bridge from the beginning.
// The window is left hidden until show() is called.
MainWindow::MainWindow(GtkApplication* app, app::CommandHandler& commands, bool automation,
                       Hooks hooks)
    : commands_(commands), automation_(automation), hooks_(std::move(hooks)) {
  window_ = gtk_application_window_new(app);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, "澜栈");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_default_size(w, kWidth, kHeight);
  gtk_widget_set_size_request(window_, kWidth, kHeight);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NORMAL);

  context_ = page_context();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), serve_asset,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A secure, CORS-enabled origin: module scripts load and the clipboard
  // works; nothing outside the scheme is reachable anyway.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovan");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tovan");
  // The context accepts no automation session without this, and the view made below has to carry
  // the matching is-controlled-by-automation flag.
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // The handler lives in the bridge's own world, whose script runs in the
  // top frame alone: a frame inside the page has no way to post to it.
  const std::string world(kBridgeWorld);
  // Both scripts run at document start, before the page's own. The first goes into the named
  // world, where the message handler is registered; the second goes into the page's world, where
  // page code can reach it.
  for (auto [source, in_world] : {std::pair{kBridgeWorldScript, true}, std::pair{kBridgeScript, false}}) {
    const std::string text(source);
    WebKitUserScript* script =
        in_world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                    nullptr, nullptr)
                 : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  // The detail after the two colons has to match the name registered next.
  g_signal_connect(content_, "script-message-with-reply-received::tovan",
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "tovan",
                                                                         world.c_str());

  WebKitSettings* settings = page_settings();
  // The context and the content manager can only be given at construction. The view starts with a
  // floating reference that the window takes when the view is added, so the destructor does not
  // unref it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, "settings", settings,
                                       "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  // No permission of the web platform is granted to the page.
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                     webkit_permission_request_deny(r);
                     return TRUE;
                   }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Showing the window later does not show its children; without this call it would come up empty.
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  // A hidden or minimised window's page is sent nothing until it shows.
  g_signal_connect_swapped(window_, "show", G_CALLBACK(+[](MainWindow* self) { self->update_shown(); }), this);
  g_signal_connect_swapped(window_, "hide", G_CALLBACK(+[](MainWindow* self) { self->update_shown(); }), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
}

// The window goes first and takes the view with it, while the content manager, the context and the
// members that signal handlers use still exist. Then the two references made in the constructor
// are dropped.
MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(window_);
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

// Showing a window that is already visible changes nothing, so the two calls after it deal with
// one that is minimised or behind others.
void MainWindow::show() {
  gtk_widget_show(window_);
  gtk_window_deiconify(window());
  gtk_window_present(window());
}

void MainWindow::hide() { gtk_widget_hide(window_); }

void MainWindow::minimize() { gtk_window_iconify(window()); }

void MainWindow::emit(std::string_view event, std::string payload_json) {
  gate_.emit(event, std::move(payload_json));
}

// GTK counts a minimised window as visible, so both conditions are needed: visible with iconified_
// set gives shown false. The hook runs only if it is set and the gate's set_shown returns true.
void MainWindow::update_shown() {
  const bool shown = gtk_widget_get_visible(window_) && !iconified_;
  if (gate_.set_shown(shown) && hooks_.view_wanted) hooks_.view_wanted();
}

// The event also reports changes such as focus or maximising, so the mask is tested first and
// iconified_ keeps its value for those. FALSE lets GTK go on handling the event.
gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, MainWindow* self) {
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    self->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->update_shown();
  }
  return FALSE;
}

// The callback gate_ was built with, so events get here through the gate and not straight from
// emit. If no script can be made, the error is logged and the event is dropped.
void MainWindow::deliver(std::string_view event, std::string_view payload_json) {
  auto script = event_script(event, payload_json);
  if (!script) {
    platform::log_line(platform::kLevelError, script.error());
    return;
  }
  // The null world name means the page's own world, unlike the message handler's. No callback is
  // given, so a script error in the page is not reported back here.
  webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// TRUE says the reply is dealt with here, either at once or later through the reference that
// handle takes.
gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, MainWindow* self) {
  // Only the application's own page may call; it is the only page the view
  // ever shows, so anything else is a fault: refused, and said once.
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (!uri || !is_app_address(uri) || !jsc_value_is_string(value)) {
    // exchange sets the flag and returns its old value, so the first refusal is logged and later
    // ones are quiet, though each still gets an error reply.
    if (!std::exchange(self->refusal_logged_, true)) {
      platform::log_line(platform::kLevelError, "bridge: refused a message from outside the application's page");
    }
    webkit_script_message_reply_return_error_message(reply, "bridge: refused");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  // The extra context reference passes to handle, whose finish needs the context to build the
  // reply value and then releases it.
  self->handle(std::move(message), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), reply);
  return TRUE;
}

// Turns one page message into one reply. finish holds a reference to both ctx and reply and
// releases them after answering, so each path must call it exactly once: a second call would
// release them twice, and no call would leave the page's promise waiting.
void MainWindow::handle(std::string message, JSCContext* ctx, WebKitScriptMessageReply* reply) {
  auto request = parse_bridge_request(message);
  webkit_script_message_reply_ref(reply);
  // The command may answer on any thread; the reply goes back on this one.
  auto finish = [reply, ctx](app::CommandReply r) {
    // The reply text is made on the answering thread; the JavaScript value and the reply object
    // are touched on the main thread. When the caller is already there, as with a window
    // operation, the job may run before on_main_thread returns.
    on_main_thread([reply, ctx, text = bridge_reply(r)] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      g_object_unref(ctx);
      webkit_script_message_reply_unref(reply);
    });
  };
  if (!request) return finish(tl::unexpected(request.error()));
  if (auto* op = std::get_if<WindowOp>(&*request)) {
    switch (*op) {
      case WindowOp::Minimize: minimize(); break;
      case WindowOp::Hide: hide(); break;
      case WindowOp::StartDragging: start_dragging(); break;
    }
    // A window operation has no result, so the page is answered with JSON null.
    return finish(std::string("null"));
  }
  // std::get throws if the request holds another alternative, so a new kind of request needs its
  // own branch above this line.
  auto& call = std::get<CommandCall>(*request);
  commands_.call(std::move(call.name), std::move(call.args_json), std::move(finish));
}

// GTK wants the button, root position and time of the press that began the drag. That event is
// past when the page's message arrives, so the record from on_button_press is used. Clearing down
// lets one press start at most one move; with no press recorded the call does nothing.
void MainWindow::start_dragging() {
  if (!press_.down) return;
  press_.down = false;
  gtk_window_begin_move_drag(window(), 1, static_cast<gint>(press_.x_root),
                             static_cast<gint>(press_.y_root), press_.time);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit. A new window is refused
// whatever its address, a navigation goes on only to an application address, and other decisions,
// such as those on responses, take the default.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                      WebKitPolicyDecisionType type, MainWindow*) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_app_address(uri)) {
      // Links leave the application only through its commands' URL opener.
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

// Double and triple clicks also arrive as event types of their own, which are passed over here.
// FALSE sends the press on to the page, which has to see it before it can ask for a drag.
gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* e, MainWindow* self) {
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
    self->press_ = {true, e->x_root, e->y_root, e->time};
  }
  return FALSE;
}

// TRUE stops GTK's default handler from destroying the window, so window_ and view_ stay valid for
// the next show().
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, MainWindow* self) {
  self->hide();  // closing only hides; the tray stays
  return TRUE;
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, MainWindow* self) {
  // A hook may be left unset, and calling an empty std::function throws.
  if (self->hooks_.focus_gained) self->hooks_.focus_gained();
  return FALSE;
}

void MainWindow::on_view_close(WebKitWebView*, MainWindow* self) {
  // Only a WebDriver session closes the view; a page cannot close itself.
  if (self->automation_ && self->hooks_.closed_by_automation) self->hooks_.closed_by_automation();
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       MainWindow* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tovan-app");
  webkit_application_info_set_version(info, 1, 1, 4);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session is given the existing view instead of a new one, so WebDriver drives the same page
  // and bridge that the user sees.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, MainWindow* s) -> WebKitWebView* {
                     return s->view_;
                   }),
                   self);
}

// The view outlives its web process and keeps its scripts and handlers, so loading the start page
// again brings the page back. Held events are dropped before that load, so the new page is not
// sent what was meant for the old one.
void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason r,
                                           MainWindow* self) {
  self->gate_.drop_held();  // the new page reads its state itself
  platform::log_line(platform::kLevelError,
                     r == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web view: page out of memory"
                                                                    : "web view: page ended");
  webkit_web_view_load_uri(view, std::string(kStartPage).c_str());
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult*, MainWindow*) {
  // Keep only editing (pasting a service ID); no navigation or page items.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // Removing an item changes the menu's own list, so the loop walks a copy.
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  // Frees the copied list alone; the items belong to the menu.
  g_list_free(items);
  // TRUE suppresses the menu, which avoids an empty popup when nothing was kept.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace tovan::shell
