/*
 * Converts between numeric user ids and SID strings, and checks SID syntax, by text alone.
 */
#include "tovan/platform/sid.hpp"

#include <charconv>

namespace tovan::platform {

std::string sid_for_uid(std::uint32_t uid) {
  if (uid == 0) return std::string(kLocalSystemSid);
  return std::string(kUserSidPrefix) + std::to_string(uid);
}

// "S-1-5-18" leaves "5-18", so two parts are counted. A doubled or trailing dash yields an empty
// part and is refused.
bool is_well_formed_sid(std::string_view sid) {
  if (sid.substr(0, 4) != "S-1-") return false;
  std::string_view rest = sid.substr(4);
  int parts = 0;
  while (true) {
    std::size_t dash = rest.find('-');
    std::string_view part = rest.substr(0, dash);
    if (part.empty() || part.size() > 10) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return parts >= 1 && parts <= 16;
}

std::optional<std::uint32_t> uid_for_sid(std::string_view sid) {
  // Two SIDs map to 0, so Administrators does not survive a round trip: sid_for_uid(0) gives
  // kLocalSystemSid.
  if (sid == kLocalSystemSid || sid == kAdministratorsSid) return 0u;
  if (sid.substr(0, kUserSidPrefix.size()) != kUserSidPrefix) return std::nullopt;
  std::string_view digits = sid.substr(kUserSidPrefix.size());
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // from_chars stops at the first non-digit, so "12x" fails on end; 4294967296 fails on ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return uid;
}

}  // namespace tovan::platform
