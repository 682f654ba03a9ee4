#pragma once
// The last fetch of each saved service ID, sealed for the user in
// sub-{key}.bin in the data folder. The key is the SHA-256 of the service ID,
// so the file name never shows the ID.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"
#include "tovan/core/node.hpp"
#include "tovan/core/node_json.hpp"
#include "tovan/core/user_info.hpp"
#include "tovan/platform/data_protection.hpp"

namespace tovan {

struct SubCache {
  Fetched fetched;
  std::int64_t fetched_unix = 0;  // local time it was stored; 0 before 1970
  bool operator==(const SubCache&) const = default;
};

std::string write_user_info(const UserInfo& info);
tl::expected<UserInfo, json::Error> parse_user_info(std::string_view text);
std::string write_fetched(const Fetched& fetched);
tl::expected<Fetched, json::Error> parse_fetched(std::string_view text);

// None of these reports a failure: a cache that cannot be written keeps the
// earlier one, and one that cannot be read counts as missing.
void save_sub_cache(platform::DataProtection& dp, const std::filesystem::path& folder,
                    std::string_view key, const SubCache& cache);
std::optional<SubCache> load_sub_cache(platform::DataProtection& dp,
                                       const std::filesystem::path& folder, std::string_view key);
void remove_sub_cache(const std::filesystem::path& folder, std::string_view key);

// Seals (`protect` set) or opens `bytes` for the current user.
std::optional<std::string> protect_bytes(platform::DataProtection& dp, std::string_view bytes,
                                         bool protect);

std::filesystem::path sub_cache_path(const std::filesystem::path& folder, std::string_view key);

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<UserInfo> {
  static constexpr std::string_view name = "UserInfo";
  static constexpr auto fields =
      std::tuple{field("upload", &UserInfo::upload), field("download", &UserInfo::download),
                 field("total", &UserInfo::total), field("expire", &UserInfo::expire),
                 field("unknown", &UserInfo::unknown).or_default()};
};

template <>
struct Record<Fetched> {
  static constexpr std::string_view name = "Fetched";
  static constexpr auto fields =
      std::tuple{field("nodes", &Fetched::nodes), field("info", &Fetched::info),
                 field("server_now", &Fetched::server_now),
                 field("update_hours", &Fetched::update_hours)};
};

template <>
struct Record<SubCache> {
  static constexpr std::string_view name = "SubCache";
  static constexpr auto fields = std::tuple{field("fetched", &SubCache::fetched),
                                            field("fetched_unix", &SubCache::fetched_unix)};
};

}  // namespace tovan::json
