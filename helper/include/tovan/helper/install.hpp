#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/clock.hpp"
#include "tovan/platform/registry.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::helper {

inline constexpr std::string_view kServiceName = "TovanHelper";
inline constexpr std::string_view kServiceDisplayName = "澜栈后台服务";
inline constexpr std::string_view kServiceDescription = "让澜栈连接全部应用时无需每次请求管理员权限";
inline constexpr std::string_view kHelperKey = "SOFTWARE\\Tovan\\Helper";
inline constexpr std::string_view kTovanKey = "SOFTWARE\\Tovan";
inline constexpr std::string_view kOwnerSidValue = "OwnerSid";
inline constexpr std::string_view kFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kOwnerAceTemplate = "(A;;{};;;{})";
inline constexpr std::string_view kOwnerRights = "RPLCLO";

inline constexpr std::string_view kLongUsage =
    "usage: tovan-helper install --owner-sid <SID> | uninstall | grant-start | wait-ready [--timeout N]";
inline constexpr std::string_view kShortUsage = "usage: tovan-helper install --owner-sid <SID>";
// What every failed service-manager call says.
inline constexpr std::string_view kWinapiText = "IO error in winapi call";

// What the commands run on: the machine's facilities and the program's own
// place. Time is injected so waits and retries run instantly in tests.
struct HelperContext {
  platform::Registry& registry;
  platform::ServiceManager& services;
  std::filesystem::path system_root;
  std::function<tl::expected<std::string, platform::OsError>()> exe_path;
  const platform::Clock& clock;
  platform::BlockingSleeper& sleeper;
};

bool is_valid_sid_text(std::string_view sid);

// The SDDL text with the owner's start/query/interrogate entry added before
// any "S:" part; the same text when present; nothing for a bad SID or no DACL.
std::optional<std::string> add_owner_ace(std::string_view sddl, std::string_view sid);

// The registered command line: the program path, quoted by the Windows
// rules when it holds a blank, tab, line feed, vertical tab or quote, then
// " service".
std::string service_command_line(std::string_view exe_path);

std::string_view state_name(platform::ServiceState state);

tl::expected<platform::SecurityDescriptor, std::string> security_descriptor_from_sddl(std::string_view sddl);

tl::expected<void, std::string> install_service(HelperContext& ctx, std::string_view sid);
tl::expected<void, std::string> uninstall_service(HelperContext& ctx);
tl::expected<void, std::string> grant_start(HelperContext& ctx, std::string_view sid);
tl::expected<void, std::string> wait_for_state(HelperContext& ctx, platform::ServiceState target,
                                               std::uint64_t seconds);
// Makes the program-data and run folders with their protected rights; their
// owner and rights are set again when they exist, and a link in their place
// is refused.
tl::expected<void, std::string> ensure_run_dir(HelperContext& ctx, bool reset);

// The command line without the program name; runs `service` through
// `run_service`. Writes "tovan-helper: <message>" to `err` on failure.
int run_helper_main(std::span<const std::string> args, HelperContext& ctx, std::ostream& err,
                    const std::function<tl::expected<void, std::string>()>& run_service);

}  // namespace tovan::helper
