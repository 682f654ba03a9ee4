#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace tovan::platform {

// The application's folder under the user's roaming application data (the
// known folder on Windows); on Linux "$XDG_CONFIG_HOME/com.tovan.client",
// else "$HOME/.config/com.tovan.client". Callers create it. A folder of the
// old name with none of the new one beside it is moved to the new name
// first. Fails when the system names no such folder (on Linux: when neither
// variable gives an absolute path).
tl::expected<std::filesystem::path, std::error_code> data_folder();

// Linux: the same rule on given variable values (null or empty when unset).
tl::expected<std::filesystem::path, std::error_code> data_folder_from(const char* xdg_config_home,
                                                                      const char* home);

// Named after the application identifier.
inline constexpr std::string_view kAppFolderName = "com.tovan.client";
// The name earlier versions used.
inline constexpr std::string_view kOldAppFolderName = "Tovan";

// The application's folder under the user's local (not roaming) application
// data, for bulky files such as downloads (the known folder on Windows):
// "$XDG_DATA_HOME/com.tovan.client", else "$HOME/.local/share/com.tovan.client".
// The old folder moves as above.
tl::expected<std::filesystem::path, std::error_code> local_data_folder();
tl::expected<std::filesystem::path, std::error_code> local_data_folder_from(const char* xdg_data_home,
                                                                            const char* home);

// Moves `folder`'s sibling of the old name to `folder` when only the old one
// exists. A failure leaves both as they were: the program then starts afresh
// in the new folder rather than not at all.
void adopt_old_app_folder(const std::filesystem::path& folder);

}  // namespace tovan::platform
