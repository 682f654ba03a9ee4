#pragma once
// The content the service offers beside the connection, kept fresh by
// background tasks: announcements (scheduled, with a back-off after
// failures), the showcase with its icons, and the support contacts.
// Every network wait happens with the state lock released; the
// announcements schedule has a plain lock of its own, never held together
// with the state lock nor across a wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/core/announcement_feed.hpp"
#include "tovan/core/showcase_item.hpp"

namespace tovan::app {

inline constexpr std::size_t kContactsCap = 16384;
inline constexpr std::chrono::seconds kShowcasePeriod{21600};
inline constexpr std::chrono::seconds kContactsPeriod{1800};

// "https://<product site><path>" and "https://<control host><path>".
std::string site_url(std::string_view path);
std::string control_url(std::string_view path);

// One announcements source over one client: the request, the capped body,
// and the answer read from status and body.
tl::expected<announcements::Answer, NetError> fetch_announcement_source(HttpClient& client, std::string_view url,
                                                                        bool from_mirror);

// One fetch pass after `delay`, over the routes and sources in order; only
// `request_announcements_fetch` starts it, with the in-flight flag set.
asio::awaitable<void> fetch_announcements(Engine& e, std::chrono::seconds delay);
// Starts a pass after `delay` unless one is asked for or running; returns at once.
void request_announcements_fetch(Engine& e, std::chrono::seconds delay);
// Asks for a pass now unless the last one was due within a minute of now.
void nudge_announcements_fetch(Engine& e);
// Never returns: asks for a pass whenever the schedule says one is due.
asio::awaitable<void> announcements_scheduler(Engine& e);
// Never returns: follows the announcements' time windows without a fetch.
asio::awaitable<void> announcements_window_timer(Engine& e);

// Starts a contacts fetch unless one started within 30 minutes; returns at once.
void refresh_contacts_if_due(Engine& e);
// One contacts fetch from the first source that gives a usable document.
asio::awaitable<void> fetch_contacts(Engine& e);

// One showcase pass: the document, then each card's icon; false when the
// document could not be had (the stored cards stay).
asio::awaitable<bool> showcase_pass(Engine& e);
// Never returns: a pass, then 21,600 s, and again.
asio::awaitable<void> fetch_showcase(Engine& e);
// The action of the first card visible today with exactly this id.
asio::awaitable<std::optional<showcase::Action>> visible_showcase_items(Engine& e, std::string id);

// Pushes a view every 400 ms while the update phase is "downloading".
asio::awaitable<void> update_progress_ticker(Engine& e);
void spawn_update_progress_ticker(Engine& e);

// Fills the engine steps that reach the content tasks (the start-up task's
// and the supervisor's contacts refresh, the nudge, a fetch when connected).
void wire_content(Engine& e);

// The set-up hook's part: the showcase loop, the announcements scheduler
// and window timer, and the first announcements fetch (8 s after an
// autostart, else 2 s).
void start_content_tasks(Engine& e, bool autostart);

}  // namespace tovan::app
