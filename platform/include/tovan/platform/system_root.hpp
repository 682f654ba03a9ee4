#pragma once
#include <filesystem>
#include <string_view>

namespace tovan::platform {

// The one folder that holds this machine's stand-ins for system-wide places:
// the registry hives, the service database, the pipe sockets and the
// program-data folder. It is read once per process from the environment
// variable TOVAN_SYSTEM_ROOT (test runs give each test its own); when the
// variable is unset or not an absolute path, the build's default applies.
// A service started by the service manager gets the root of the database it
// was registered in, never the environment of whoever asked for the start.
inline constexpr std::string_view kSystemRootVariable = "TOVAN_SYSTEM_ROOT";

const std::filesystem::path& system_root();

// The value the rule above yields for a given variable value (null: unset).
std::filesystem::path system_root_from(const char* value);

// The machine-wide program-data folder: "<root>/ProgramData" for the
// stand-ins; on Windows the system's known folder ("C:\ProgramData"),
// whatever the root.
std::filesystem::path program_data_folder(const std::filesystem::path& root);

}  // namespace tovan::platform
