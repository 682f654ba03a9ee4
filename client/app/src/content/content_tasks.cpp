#include "tovan/app/content/content_tasks.hpp"
#include "tovan/app/engine/task.hpp"

#include <chrono>
#include <memory>

namespace tovan::app {

void ContentTasks::refresh_contacts_if_due(Engine& e) { app::refresh_contacts_if_due(e); }

void ContentTasks::nudge_announcements_fetch(Engine& e) { app::nudge_announcements_fetch(e); }

void ContentTasks::request_announcements_fetch(Engine& e, std::chrono::seconds delay) {
  app::request_announcements_fetch(e, delay);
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
