/*
 * Builds feed URLs, snapshots and writes settings, and downloads bodies up to a cap. Snapshots are
 * taken while the state is locked; the writes and downloads run later on the blocking pool.
 */
#include "tovan/app/content/feed_io.hpp"

#include <utility>

#include <fmt/format.h>

#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/core/endpoints.hpp"

namespace tovan::app {

std::string site_url(std::string_view path) { return fmt::format("https://{}{}", endpoints::site_host, path); }
std::string control_url(std::string_view path) { return fmt::format("https://{}{}", endpoints::control_host, path); }

// Call with the state locked, so that the sequence number and the copied settings belong to the
// same moment.
SettingsSave take_settings_save(Engine& e, const EngineState& s) { return SettingsSave{e.store->take_seq(), s.settings}; }

asio::awaitable<void> write_settings_save(Engine& e, SettingsSave save) {
  // The job borrows the store through a bare pointer, so the engine must keep it alive until the
  // write ends.
  auto job = [store = e.store.get(), save = std::move(save)] { save_state(*store, save.seq, save.copy); };
  co_await runtime::run_blocking(e.ports.blocking, std::move(job));
}

asio::awaitable<std::optional<std::string>> get_nocache(Engine& e, std::string url, std::size_t cap) {
  auto job = [client = e.http_client, url = std::move(url), cap] { return http_get_nocache(*client, url, cap); };
  co_return co_await runtime::run_blocking(e.ports.blocking, std::move(job));
}

}  // namespace tovan::app
