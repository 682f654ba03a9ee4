#pragma once
// The user's saved service IDs and which one is active, kept in the
// credential store; and the maker of random hexadecimal identifiers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/json_record.hpp"
#include "tovan/core/json_value.hpp"
#include "tovan/platform/credential_store.hpp"
#include "tovan/platform/random.hpp"

namespace tovan {

struct Saved {
  static constexpr std::size_t kMaxIds = 10;

  std::vector<std::string> ids;  // normal form, in the order they were added
  // Position in `ids` of the active ID as stored. A stored position may lie
  // outside the list: read it only through active_position() or active_id().
  std::optional<std::uint64_t> active;

  // The active position when it names an element of `ids`, else nothing.
  std::optional<std::size_t> active_position() const;
  // The active service ID, or null when none is active.
  const std::string* active_id() const;

  bool operator==(const Saved&) const = default;
};

// The entry's text read as a Saved: every ID must read as a service ID and is
// kept in its normal form; neither the count nor `active` is checked.
tl::expected<Saved, json::Error> parse_saved(std::string_view text);
std::string write_saved(const Saved& saved);

// Reads the list from the credential entry of service "Tovan", account
// "subscriptions". No entry gives an empty list; an entry that is JSON but not
// a list is salvaged (with one "ERROR" log line); an entry that cannot be read
// or is not JSON is an error, and from then on saves refuse to overwrite it
// until a later load reads it.
tl::expected<Saved, std::string> load_saved_list(platform::CredentialStore& store);
// Replaces the entry with `saved`, unless the last load found it unreadable.
tl::expected<void, std::string> save_saved_list(platform::CredentialStore& store,
                                                const Saved& saved);

// Adds `id` (normal form) unless it is saved already; makes it active when
// `activate` is set or no ID is active. Gives whether `active` changed, or
// "最多保存 10 个服务 ID" when a new ID would be the 11th (nothing changes).
tl::expected<bool, std::string> add_saved_id(Saved& saved, std::string id, bool activate);

// `n` bytes of `random` as 2n lowercase hexadecimal characters.
std::string random_hex_id(std::size_t n, platform::RandomSource& random = platform::system_random());

}  // namespace tovan

namespace tovan::json {

template <>
struct Record<Saved> {
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields =
      std::tuple{field("ids", &Saved::ids), field("active", &Saved::active)};
};

}  // namespace tovan::json
