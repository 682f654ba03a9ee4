#include "tovan/app/content/content_tasks.hpp"
#include "tovan/app/engine/task.hpp"

#include <chrono>
#include <memory>

namespace tovan::app {

void wire_content(Engine& e) {
  e.steps.refresh_contacts_if_due = [](Engine& en) { refresh_contacts_if_due(en); };
  e.steps.nudge_announcements_fetch = [](Engine& en) { nudge_announcements_fetch(en); };
  e.steps.request_announcements_fetch = [](Engine& en, std::chrono::seconds delay) {
    request_announcements_fetch(en, delay);
  };
}

void start_content_tasks(Engine& e, bool autostart) {
  // The first fetch is asked for before the scheduler looks at the schedule,
  // so the scheduler waits for it rather than fetching at once.
  request_announcements_fetch(e, std::chrono::seconds(autostart ? 8 : 2));
  spawn_task(e, "showcase", [](std::shared_ptr<Engine> self) { return fetch_showcase(*self); });
  spawn_task(e, "announcements scheduler", [](std::shared_ptr<Engine> self) { return announcements_scheduler(*self); });
  spawn_task(e, "announcements window", [](std::shared_ptr<Engine> self) { return announcements_window_timer(*self); });
}

}  // namespace tovan::app
