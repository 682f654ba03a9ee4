/*
 * Fetches the contact details when they are due and stores them if they differ. The due check runs
 * in a spawned task under the state lock; the fetch then asks the site and, failing that, the
 * control host, and takes the first body that parses. If neither gives one, the stored contacts
 * stay as they are.
 */
#include "tovan/app/content/contacts.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "tovan/app/content/feed_io.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/core/contact_links.hpp"

namespace tovan::app {

namespace {

asio::awaitable<void> contacts_if_due(Engine& e) {
  const bool due = co_await e.state.with([&](EngineState& s) {
    const auto now = e.ports.clock.monotonic();
    return s.content.contacts_due(now, kContactsPeriod);
  });
  if (due) co_await fetch_contacts(e);
}

}  // namespace

void refresh_contacts_if_due(Engine& e) {
  spawn_task(e, "contacts", [](std::shared_ptr<Engine> self) { return contacts_if_due(*self); });
}

asio::awaitable<void> fetch_contacts(Engine& e) {
  std::optional<Contacts> found;
  const std::array<std::string, 2> sources{site_url("/contact.json"), control_url("/tovan/contacts.json")};
  for (const auto& url : sources) {
    auto body = co_await get_nocache(e, url, kContactsCap);
    if (!body) continue;
    auto parsed = contacts::parse_contacts_feed(*body);
    // A body that cannot be parsed is treated like a missing one, so the next source still gets
    // its turn.
    if (!parsed) continue;
    found = std::move(*parsed);
    break;
  }
  if (!found) {
    log_info(e, "contacts_fetch", 0);
    co_return;
  }
  std::optional<SettingsSave> save = co_await e.state.with([&](EngineState& s) -> std::optional<SettingsSave> {
    // An unchanged answer costs neither a disk write nor a view push.
    if (s.settings.contacts == found) return std::nullopt;
    s.settings.contacts = *found;
    return take_settings_save(e, s);
  });
  const bool changed = save.has_value();
  if (save) co_await write_settings_save(e, std::move(*save));
  log_info(e, "contacts_fetch", 1);
  if (changed) co_await emit_view(e);
}

}  // namespace tovan::app
