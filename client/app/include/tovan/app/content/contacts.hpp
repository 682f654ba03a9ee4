#pragma once
// The support contacts, fetched from the first source that gives a usable
// document at most every 30 minutes, and kept in the settings.

#include <chrono>
#include <cstddef>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::size_t kContactsCap = 16384;
inline constexpr std::chrono::seconds kContactsPeriod{1800};

// Starts a contacts fetch unless one started within 30 minutes; returns at once.
void refresh_contacts_if_due(Engine& e);
// One contacts fetch from the first source that gives a usable document.
asio::awaitable<void> fetch_contacts(Engine& e);

}  // namespace tovan::app
