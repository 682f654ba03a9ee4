#pragma once
// The rows through which the view shows the saved service IDs and the
// announcements.

#include <cstdint>
#include <string>
#include <vector>

#include "tovan/app/engine/engine.hpp"
#include "tovan/core/announcement_item.hpp"
#include "tovan/core/view.hpp"

namespace tovan::app {

// `unread` compares the ids with the read list of the settings.
std::vector<AnnouncementRow> announcement_rows(const std::vector<announcements::Item>& items, const EngineState& s);
std::vector<AnnouncementRow> expired_announcement_rows(const std::vector<announcements::Item>& items);
// One row per saved ID, in list order; the status is judged on the service's
// clock as of that ID's last fetch.
std::vector<SavedRow> saved_rows(const EngineState& s, const platform::Clock& clock);
// "traffic_used_up", "expired" or "ok": a saved row's status and a preview's.
std::string subscription_status(const UserInfo& info, std::int64_t service_now);

}  // namespace tovan::app
