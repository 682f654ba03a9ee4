#pragma once
// Service IDs: cleaning what users paste, checking the exact form, masking,
// the subscription address and the cache key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/json_value.hpp"

namespace tovan {

enum class ServiceIdError : std::uint8_t {
  Empty = 0,
  Foreign = 1,    // a link, but not one of the service's own
  Malformed = 2,
};

// "empty", "foreign subscription", "malformed subscription id": the text a
// JSON read of a stored ID reports.
std::string_view service_id_error_text(ServiceIdError e);

// What the import and preview commands show the user.
std::string_view service_id_error_user_text(ServiceIdError e);

// Cleans a pasted text (labels, full-width characters, quotes, brackets,
// trailing punctuation, invisible characters) into a service ID.
tl::expected<std::string, ServiceIdError> parse_service_id(std::string_view text);
tl::expected<std::string, ServiceIdError> parse_service_id_owned(std::string text);

std::string strip_invisible_chars(std::string_view text);

// Appends `text` to `out` with full-width ASCII forms and the ideographic
// space folded to their ASCII counterparts.
void fold_fullwidth(std::string_view text, std::string& out);

// Exactly 16 characters of 0-9 and a-f.
bool is_service_id(std::string_view text);

// "••••" and the last 4 characters; for validated IDs only.
std::string mask_service_id(std::string_view id);

std::string subscription_url(std::string_view id);

// First 16 lowercase hex digits of the SHA-256 of the text: the key of the
// ID's cached node list.
std::string sha256_hex(std::string_view text);

// The service IDs that a damaged stored list still gives up.
struct SalvagedIds {
  std::vector<std::string> ids;         // cleaned, each once, in stored order
  std::optional<std::uint64_t> active;  // position in `ids`
  bool operator==(const SalvagedIds&) const = default;
};

// Reads "ids" and "active" from a stored list that no longer reads as the
// saved record. The active entry keeps pointing at the same ID even when
// entries before it were dropped; when the active entry itself is dropped,
// none is active.
SalvagedIds load_saved_ids(const json::Value& value);

}  // namespace tovan
