#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::platform {

// Users are named by Windows-style SIDs on top of Unix uids:
//   uid 0 (root)  <-> "S-1-5-18" (LocalSystem); "S-1-5-32-544" (Administrators) also maps to 0
//   any other uid <-> "S-1-5-21-0-0-0-<uid>" (a local account of machine 0-0-0)
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kUserSidPrefix = "S-1-5-21-0-0-0-";

std::string sid_for_uid(std::uint32_t uid);
// The uid a SID names; nothing for well-formed SIDs that name no uid here.
std::optional<std::uint32_t> uid_for_sid(std::string_view sid);
// The SID of the calling process's effective user.
std::string current_user_sid();

// Syntax of a SID text: "S-1-" then an authority and sub-authorities, each a
// decimal number, separated by "-".
bool is_well_formed_sid(std::string_view sid);

}  // namespace tovan::platform
