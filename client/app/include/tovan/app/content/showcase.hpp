#pragma once
// The showcase cards with their icons, fetched every six hours and kept in
// the settings; the icons live in memory only.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/core/showcase_item.hpp"

namespace tovan::app {

inline constexpr std::chrono::seconds kShowcasePeriod{21600};

// One showcase pass: the document, then each card's icon; false when the
// document could not be had (the stored cards stay).
asio::awaitable<bool> showcase_pass(Engine& e);
// Never returns: a pass, then 21,600 s, and again.
asio::awaitable<void> fetch_showcase(Engine& e);
// The action of the first card visible today with exactly this id.
asio::awaitable<std::optional<showcase::Action>> visible_showcase_items(Engine& e, std::string id);

}  // namespace tovan::app
