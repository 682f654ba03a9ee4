#pragma once
// What the content tasks share: the service's two hosts, a capped no-cache
// GET on the blocking pool, and the settings copied under the state lock to
// be saved after it is released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

// "https://<product site><path>" and "https://<control host><path>".
std::string site_url(std::string_view path);
std::string control_url(std::string_view path);

struct SettingsSave {
  std::uint64_t seq = 0;
  Persist copy;
};

// Call under the state lock; write the copy after it is released.
SettingsSave take_settings_save(Engine& e, const EngineState& s);
asio::awaitable<void> write_settings_save(Engine& e, SettingsSave save);

// A 2xx body of at most `cap` bytes through the engine's HTTP client, or nothing.
asio::awaitable<std::optional<std::string>> get_nocache(Engine& e, std::string url, std::size_t cap);

}  // namespace tovan::app
