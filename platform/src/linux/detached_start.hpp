#pragma once
// Starting a service's process detached from its starter.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform::detail {

// Starts `args` with exactly `env`, in "/" and a session of its own, its
// output appended to `log_file`, under a monitor that writes the exit code to
// "<exits>/<pid>" when it ends. The service's pid. Only async-signal-safe
// calls after the fork, since the caller may have threads.
tl::expected<std::uint32_t, OsError> spawn_detached(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    const std::filesystem::path& log_file,
                                                    const std::filesystem::path& exits);

}  // namespace tovan::platform::detail
