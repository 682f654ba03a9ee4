/*
 * Keeps the list of service IDs and the active choice as one JSON entry in the credential store.
 * Loading tries a strict parse first, then salvages what it can from damaged JSON. A process-wide
 * flag links loading to saving: after a load that could not make sense of the entry, saves are
 * refused until a later load succeeds.
 */
#include "tovan/app/store/saved.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "tovan/core/json.hpp"
#include "tovan/platform/crash.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/subid.hpp"

namespace tovan {

// The stored index is not trusted to fit the list: with three IDs, an active value of 3 counts as
// no choice.
std::optional<std::size_t> Saved::active_position() const {
  if (!active || *active >= ids.size()) return std::nullopt;
  return static_cast<std::size_t>(*active);
}

// Points into ids, so the pointer must not be kept across a change of the list.
const std::string* Saved::active_id() const {
  auto at = active_position();
  return at ? &ids[*at] : nullptr;
}

namespace {

// Set while the stored entry is known to be unreadable, so that no save
// replaces a list that may still be recovered.
std::atomic<bool> g_unreadable{false};

// Load and save must use these same two names; changing them would leave lists stored earlier
// unfound.
platform::CredentialEntry saved_entry(platform::CredentialStore& store) {
  return platform::CredentialEntry(store, "Tovan", "subscriptions");
}

}  // namespace

// Brings every ID to its normal form and fails as a whole at the first bad one; load_saved_list
// then turns to salvage.
tl::expected<Saved, json::Error> parse_saved(std::string_view text) {
  auto saved = json::read_text<Saved>(text);
  if (!saved) return saved;
  for (auto& id : saved->ids) {
    auto normal = parse_service_id_owned(std::move(id));
    if (!normal) {
      return tl::unexpected(json::Error{json::ErrorKind::InvalidValue,
                                        std::string(service_id_error_text(normal.error())),
                                        "a service ID", 0});
    }
    id = std::move(*normal);
  }
  return saved;
}

std::string write_saved(const Saved& saved) { return json::to_compact(saved); }

tl::expected<Saved, std::string> load_saved_list(platform::CredentialStore& store) {
  auto text = saved_entry(store).get_password();
  if (!text) {
    // No entry is the normal first start: an empty list, which may be saved over. Any other error
    // blocks saving.
    if (text.error() == platform::CredentialError::NoEntry) {
      g_unreadable = false;
      return Saved{};
    }
    g_unreadable = true;
    return tl::unexpected(fmt::format("keychain read failed: {}",
                                      platform::credential_error_text(text.error())));
  }
  if (auto saved = parse_saved(*text)) {
    g_unreadable = false;
    return std::move(*saved);
  }
  auto value = json::parse_lenient(*text);
  if (!value) {
    g_unreadable = true;
    return tl::unexpected(std::string("keychain entry is not JSON"));
  }
  auto [ids, active] = load_saved_ids(*value);
  Saved salvaged{std::move(ids), active};
  // The active ID may be among those lost, so the first one left takes its place.
  if (!salvaged.active_position() && !salvaged.ids.empty()) salvaged.active = 0;
  platform::log_line(platform::kLevelError, fmt::format("{}: {}", "saved",
                                fmt::format("stored list damaged; salvaged {} id(s)",
                                            salvaged.ids.size())));
  // Saving is allowed again, so the next save replaces the damaged entry with the salvaged list.
  g_unreadable = false;
  return salvaged;
}

tl::expected<void, std::string> save_saved_list(platform::CredentialStore& store,
                                                const Saved& saved) {
  if (g_unreadable) return tl::unexpected(std::string("stored list unreadable; not overwriting it"));
  auto stored = saved_entry(store).set_password(write_saved(saved));
  if (!stored) {
    return tl::unexpected(fmt::format("credential store refused the list: {}",
                                      platform::credential_error_text(stored.error())));
  }
  return {};
}

// The result tells whether the active choice changed, not whether the ID was added. With A and B
// stored and A active, adding B with activate gives true, without it false. A known ID is looked
// up before the limit is checked, so it can still be activated in a full list. The comparison is
// exact, so the ID should already be in normal form.
tl::expected<bool, std::string> add_saved_id(Saved& saved, std::string id, bool activate) {
  std::size_t at;
  if (auto it = std::find(saved.ids.begin(), saved.ids.end(), id); it != saved.ids.end()) {
    at = static_cast<std::size_t>(it - saved.ids.begin());
  } else if (saved.ids.size() >= Saved::kMaxIds) {
    return tl::unexpected(std::string("最多保存 10 个服务 ID"));
  } else {
    saved.ids.push_back(std::move(id));
    at = saved.ids.size() - 1;
  }
  if ((activate || !saved.active_position()) && saved.active != at) {
    saved.active = at;
    return true;
  }
  return false;
}

// Takes n as bytes, not characters: 16 gives 32 hex digits.
std::string random_hex_id(std::size_t n, platform::RandomSource& random) {
  std::vector<std::uint8_t> bytes(n);
  try {
    random.fill(bytes);
  } catch (const std::system_error& e) {
    // Identifiers and secrets without real randomness would be guessable.
    platform::panic(std::string("OS randomness unavailable: ") + e.what());
  }
  return hex_lower(bytes);
}

}  // namespace tovan
