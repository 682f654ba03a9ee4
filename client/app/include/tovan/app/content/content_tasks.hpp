#pragma once
// The content the service offers beside the connection, kept fresh by
// background tasks: announcements, the showcase, and the support contacts.

#include <asio/awaitable.hpp>

#include "tovan/app/content/announcements.hpp"
#include "tovan/app/content/contacts.hpp"
#include "tovan/app/content/showcase.hpp"
#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

// What the other features ask of the content tasks: the start-up task's and
// the supervisor's contacts refresh, the nudge on focus and resume, a fetch
// when connected.
class ContentTasks : public ContentSteps {
 public:
  void refresh_contacts_if_due(Engine& e) override;
  void nudge_announcements_fetch(Engine& e) override;
  void request_announcements_fetch(Engine& e, std::chrono::seconds delay) override;
};

// The set-up hook's part: the showcase loop, the announcements scheduler
// and window timer, and the first announcements fetch (8 s after an
// autostart, else 2 s).
void start_content_tasks(Engine& e, bool autostart);

}  // namespace tovan::app
