#pragma once
// The service's announcements: fetched on a schedule (with a back-off after
// failures) over the tunnel when it is up and directly otherwise, each new
// one shown once, and their time windows followed between fetches. The
// schedule has a plain lock of its own (`Engine::announce_mu`), never held
// together with the state lock nor across a wait.

#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/core/announcement_feed.hpp"

namespace tovan::app {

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

}  // namespace tovan::app
