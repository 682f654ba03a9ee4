#pragma once
// The view snapshot: every field the page draws, derived from the engine
// state at one instant, and its push to the page as the event "view".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/core/view.hpp"

namespace tovan::app {

inline constexpr std::string_view kAppVersion = "1.1.4";

// The rules of the content feeds that the view applies to stored items
// (which announcements are active, expired or on top, which showcase items
// show today, the contacts after clean-up). The feeds own them.
class ViewFeeds {
 public:
  virtual ~ViewFeeds() = default;
  virtual std::vector<announcements::Item> active_announcements(const std::vector<announcements::Item>& items,
                                                                std::int64_t now) const = 0;
  virtual std::vector<announcements::Item> expired_announcements(const std::vector<announcements::Item>& items,
                                                                 std::int64_t now) const = 0;
  virtual std::optional<std::string> top_announcement(const std::vector<announcements::Item>& active) const = 0;
  virtual std::vector<showcase::Item> showcase_on_day(const std::vector<showcase::Item>& items,
                                                      std::int64_t day) const = 0;
  virtual Contacts contacts(const std::optional<Contacts>& stored) const = 0;
};

// Everything the view reads besides the engine state.
struct ViewContext {
  const platform::Clock& clock;
  const ViewFeeds& feeds;
  bool autostart = false;
};

// The snapshot of `s`; never fails.
View view_of(const EngineState& s, const ViewContext& ctx);

// Percent of a running finder round: never 100 while it runs.
std::uint8_t probe_percent(const ProbeProgressState& p);


// Under the state lock; the autostart port must answer without reading the
// system (the program gives it a remembering one).
asio::awaitable<View> build_view(Engine& e, const ViewFeeds& feeds);
// Builds the view and sends it to the page; a failed send is dropped.
asio::awaitable<void> push_view(Engine& e, const ViewFeeds& feeds);

// The view with the program's feeds, which outlive it.
class FeedsView : public ViewSteps {
 public:
  explicit FeedsView(const ViewFeeds& feeds) : feeds_(feeds) {}
  asio::awaitable<void> emit_view(Engine& e) override { return push_view(e, feeds_); }
  asio::awaitable<View> build_view(Engine& e) override { return app::build_view(e, feeds_); }

 private:
  const ViewFeeds& feeds_;
};

}  // namespace tovan::app
