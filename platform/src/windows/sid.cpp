/*
 * Gives the current user's SID as text, or an empty string on failure.
 */
#include "tovan/platform/sid.hpp"

#include "security.hpp"

namespace tovan::platform {

std::string current_user_sid() { return win::process_user_sid(::GetCurrentProcess()).value_or(std::string()); }

}  // namespace tovan::platform
