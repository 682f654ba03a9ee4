#pragma once
// The stand-in's privileged side of one service, as the Windows service
// manager is: a root process that stays while the service is registered,
// starts its process for any caller the service's descriptor lets start it,
// and records how each process ended. A connection to the socket
// "start.sock" in the service's folder asks for a start and gets its code;
// a root caller launches the keeper when none runs. Without it only root could start the service again after a crash.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform::detail {

// Asks the keeper of the service in `dir` to start it for the caller; a
// root caller launches the keeper first when none answers. Windows codes:
// those of the start itself, 5 for a caller with no right or no keeper.
tl::expected<void, OsError> ask_keeper_to_start(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                std::string_view name);

// The keeper's own loop (the program tovan-service-keeper): serves start
// requests and reaps the service's processes until the service is deleted.
// `ready_fd` gets one byte once requests are served. The exit code.
int run_service_keeper(const std::filesystem::path& root, std::string_view name, int ready_fd);

// The start itself, in the keeper: checked against the descriptor for
// `uid` under the database lock, then the registered command line spawned
// with exactly `env` in "/", its output appended to the service's log.
tl::expected<void, OsError> start_service_as(const std::filesystem::path& root, std::string_view name,
                                             std::uint32_t uid);
tl::expected<std::uint32_t, OsError> spawn_service(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env,
                                                   const std::filesystem::path& log_file);

}  // namespace tovan::platform::detail
