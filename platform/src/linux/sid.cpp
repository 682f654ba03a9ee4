/*
 * Gives the SID of the effective user, not the real one.
 */
#include "tovan/platform/sid.hpp"

#include <unistd.h>

namespace tovan::platform {

std::string current_user_sid() { return sid_for_uid(static_cast<std::uint32_t>(::geteuid())); }

}  // namespace tovan::platform
