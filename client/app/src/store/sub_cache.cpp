/*
 * Keeps one subscription cache per key in its own file, as JSON sealed by the system's data
 * protection. Saving serializes, seals and writes; loading undoes these in reverse, and a failure
 * at any stage counts as having no cache. Nothing here is reported as an error, since the data can
 * be fetched again.
 */
#include "tovan/app/store/sub_cache.hpp"

#include <system_error>

#include <fmt/format.h>

#include "file_bytes.hpp"
#include "tovan/core/json.hpp"
#include "tovan/core/json_events.hpp"
#include "tovan/platform/atomic_file.hpp"
#include "tovan/platform/log.hpp"

namespace tovan {

std::string write_user_info(const UserInfo& info) { return json::to_compact(info); }

tl::expected<UserInfo, json::Error> parse_user_info(std::string_view text) {
  return json::read_text<UserInfo>(text);
}

std::string write_fetched(const Fetched& fetched) { return json::to_compact(fetched); }

tl::expected<Fetched, json::Error> parse_fetched(std::string_view text) {
  return json::read_text<Fetched>(text);
}

// The key becomes part of the file name as it is. load_stored passes the SHA-256 of the service
// ID, which keeps the ID itself out of the folder listing.
std::filesystem::path sub_cache_path(const std::filesystem::path& folder, std::string_view key) {
  return folder / ("sub-" + std::string(key) + ".bin");
}

// With protect set it seals, without it unseals; a call with the wrong flag would still compile,
// as both sides are plain bytes.
std::optional<std::string> protect_bytes(platform::DataProtection& dp, std::string_view bytes,
                                         bool protect) {
  return protect ? dp.protect(bytes) : dp.unprotect(bytes);
}

void save_sub_cache(platform::DataProtection& dp, const std::filesystem::path& folder,
                    std::string_view key, const SubCache& cache) {
  // A failed save keeps the earlier cache; the line tells why the next start
  // shows older figures.
  auto sealed = protect_bytes(dp, json::to_compact(cache), true);
  if (!sealed) {
    platform::log_line(platform::kLevelError, "cache: sealing the subscription cache failed");
    return;
  }
  // Mode 0600 lets just the owner read and write the file where such modes apply.
  if (auto written = platform::atomic_write(sub_cache_path(folder, key), *sealed, 0600); !written) {
    platform::log_line(platform::kLevelError,
                       fmt::format("cache: saving the subscription cache failed: {}",
                                   written.error().message()));
  }
}

// A missing file, bytes that cannot be unsealed and text that does not parse all look the same to
// the caller, and none is logged.
std::optional<SubCache> load_sub_cache(platform::DataProtection& dp,
                                       const std::filesystem::path& folder, std::string_view key) {
  auto sealed = read_file(sub_cache_path(folder, key));
  if (!sealed) return std::nullopt;
  auto text = protect_bytes(dp, *sealed, false);
  if (!text) return std::nullopt;
  auto cache = json::read_events<SubCache>(*text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

// The error_code form does not throw on a filesystem error, and the code is ignored: a file that
// is already gone is fine.
void remove_sub_cache(const std::filesystem::path& folder, std::string_view key) {
  std::error_code ec;
  std::filesystem::remove(sub_cache_path(folder, key), ec);
}

}  // namespace tovan
