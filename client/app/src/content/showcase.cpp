/*
 * Refreshes the showcase list and its icons at a fixed period, and looks up an item's action by
 * id. A pass parses the list for the current day, gathers the icons without holding the state
 * lock, then installs both together, saves and pushes the view. When the list cannot be fetched or
 * parsed, the stored one stays.
 */
#include "tovan/app/content/showcase.hpp"

#include <unordered_map>
#include <utility>

#include "tovan/app/content/feed_io.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/core/showcase_feed.hpp"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines a frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

asio::awaitable<bool> showcase_pass(Engine& e) {
  const auto today = showcase::day_number(unix_now_secs(e.ports.clock));
  auto fetching = get_nocache(e, site_url("/showcase.json"), showcase::kMaxBody);
  auto body = co_await std::move(fetching);
  auto items = body ? showcase::parse_showcase(*body, today)
                    : tl::expected<std::vector<showcase::Item>, std::string>(tl::unexpect, "no answer");
  if (!items) {
    log_info(e, "showcase", -1);
    co_return false;
  }
  // One icon after another, all installed in one step below, so the view
  // never shows half a set.
  std::unordered_map<std::string, std::string> icons;
  for (const auto& item : *items) {
    // An icon that is absent, fails to download or cannot be converted leaves only that item
    // without a picture; the item itself is kept.
    if (!item.icon) continue;
    auto fetching_icon = get_nocache(e, site_url(*item.icon), showcase::kMaxIcon);
    auto bytes = co_await std::move(fetching_icon);
    if (!bytes) continue;
    if (auto url = showcase::icon_data_url(*bytes)) icons.emplace(item.id, std::move(*url));
  }
  // The size has to be read here, because the list is moved into the settings just below.
  log_info(e, "showcase", static_cast<std::int64_t>(items->size()));
  SettingsSave save = co_await e.state.with([&](EngineState& s) {
    s.settings.showcase = std::move(*items);
    s.content.take_icons(std::move(icons));
    return take_settings_save(e, s);
  });
  co_await write_settings_save(e, std::move(save));
  co_await emit_view(e);
  co_return true;
}

asio::awaitable<void> fetch_showcase(Engine& e) {
  for (;;) {
    // The result is ignored, so a failed pass waits the same full period as a good one.
    co_await showcase_pass(e);
    co_await e.ports.sleeper.sleep(kShowcasePeriod);
  }
}

asio::awaitable<std::optional<showcase::Action>> visible_showcase_items(Engine& e, std::string id) {
  co_return co_await e.state.with([&](EngineState& s) -> std::optional<showcase::Action> {
    // The day is worked out at each lookup, so an item stored earlier but not shown today yields
    // no action even though its id is still in the settings.
    const auto today = showcase::day_number(unix_now_secs(e.ports.clock));
    for (const auto& item : showcase::showcase_items_on_day(s.settings.showcase, today))
      if (item.id == id) return item.action;
    return std::nullopt;
  });
}

}  // namespace tovan::app
