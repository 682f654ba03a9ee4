#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace tovan::platform {

// The application's folder under the user's roaming application data; on
// Linux "$XDG_CONFIG_HOME/Tovan", else "$HOME/.config/Tovan". Only names the
// folder; callers create it. Fails when neither variable gives an absolute path.
tl::expected<std::filesystem::path, std::error_code> data_folder();

// The same rule on given variable values (null or empty when unset).
tl::expected<std::filesystem::path, std::error_code> data_folder_from(const char* xdg_config_home,
                                                                      const char* home);

inline constexpr std::string_view kAppFolderName = "Tovan";

// The application's folder under the user's local (not roaming) application
// data, for bulky files such as downloads: "$XDG_DATA_HOME/Tovan", else
// "$HOME/.local/share/Tovan". Only names the folder.
tl::expected<std::filesystem::path, std::error_code> local_data_folder();
tl::expected<std::filesystem::path, std::error_code> local_data_folder_from(const char* xdg_data_home,
                                                                            const char* home);

}  // namespace tovan::platform
