/*
 * Turns a command line into one helper action and an exit code, and holds the steps that install,
 * start, query and remove the service. Installing records the owner's SID in the registry, creates
 * or reconfigures the service, prepares its folders, extends its DACL and then starts it. Service
 * calls need a connection and an opened service with the right access first, so functions that use
 * the service manager set up both themselves. Errors travel back as text and are printed in one
 * place.
 */
#include "tovan/helper/install.hpp"

#include <ostream>

#include <fmt/format.h>

#include "tovan/core/decimal.hpp"
#include "tovan/helper/launch.hpp"
#include "tovan/helper/registry_ops.hpp"
#include "tovan/platform/file_handle.hpp"
#include "tovan/platform/sddl.hpp"

namespace tovan::helper {
namespace fs = std::filesystem;
using platform::OsError;
using platform::ServiceState;

namespace {

tl::unexpected<std::string> failure(std::string text) { return tl::unexpected(std::move(text)); }
tl::unexpected<std::string> winapi() { return failure(std::string(kWinapiText)); }

platform::ServiceConfig registration(const std::string& exe) {
  platform::ServiceConfig c;
  c.service_type = platform::kServiceWin32OwnProcess;
  c.start_type = platform::kServiceAutoStart;
  c.error_control = platform::kServiceErrorNormal;
  c.binary_path = service_command_line(exe);
  c.display_name = std::string(kServiceDisplayName);
  return c;
}

// Rounds down, so 9.9 seconds counts as 9. Callers compare whole seconds and may therefore run
// almost a second past a limit written as "at most 9".
std::int64_t whole_seconds_since(const platform::Clock& clock, platform::Clock::Monotonic start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start).count();
}

// Creates the folder or takes the existing one, refusing anything but a real
// folder, and sets its owner and rights from the descriptor.
tl::expected<void, std::string> secure_folder(const fs::path& dir, const platform::SecurityDescriptor& sd) {
  // An existing folder is no error here; whether the path really is a folder is decided by opening
  // it below.
  std::error_code ec;
  if (!fs::create_directory(dir, ec) && ec && ec != std::errc::file_exists)
    return failure(fmt::format("create {}: {}", dir.string(), platform::os_error_from(ec).code));
  auto folder = platform::open_real_folder(dir);
  if (!folder) {
    // This one code is taken to mean that something other than a real folder stands at the path,
    // hence the different text.
    if (folder.error().code == platform::kErrorAccessDenied)
      return failure(fmt::format("create {}: not a folder, refused", dir.string()));
    return failure(fmt::format("create {}: {}", dir.string(), folder.error().code));
  }
  // Rights go onto the opened folder rather than the path, so they land on the same object that
  // was just checked.
  auto applied = platform::apply_security(*folder, sd, true);
  if (!applied) return failure(fmt::format("create {}: {}", dir.string(), applied.error().code));
  return {};
}

}  // namespace

// Checks the shape only, not that the account exists. After the prefix just digits and hyphens
// pass, so the text cannot bring in a ";" or ")" that would change the meaning of the SDDL it is
// pasted into.
bool is_valid_sid_text(std::string_view sid) {
  if (sid.size() < 4 || sid.size() > 199 || sid.substr(0, 4) != "S-1-") return false;
  for (char c : sid.substr(4))
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Returns the text unchanged when the entry is already there, which grant_start relies on to skip
// the write. A bad SID or a text without a DACL gives nullopt.
std::optional<std::string> add_owner_ace(std::string_view sddl, std::string_view sid) {
  if (!is_valid_sid_text(sid)) return std::nullopt;
  std::string ace = fmt::format(fmt::runtime(kOwnerAceTemplate), kOwnerRights, sid);
  if (sddl.find(ace) != std::string_view::npos) return std::string(sddl);
  auto dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return std::nullopt;
  std::string out(sddl);
  // The entry has to stay inside the DACL, so it goes in front of a following SACL: "D:(x)S:(y)"
  // becomes "D:(x)", the new entry, then "S:(y)". Without a SACL the end of the text is the end of
  // the DACL.
  auto sacl = sddl.find("S:", dacl);
  if (sacl == std::string_view::npos) out += ace;
  else out.insert(sacl, ace);
  return out;
}

// Quotes the path by the Windows argument rules, so that a folder name with a space is not split
// into two arguments.
std::string service_command_line(std::string_view exe) {
  bool needs_quotes = exe.find_first_of(" \t\n\v\"") != std::string_view::npos;
  std::string line;
  if (!needs_quotes) {
    line = std::string(exe);
  } else {
    line = "\"";
    // Backslashes are held back until the next character is known, because they are doubled only
    // in front of a quote. One backslash before a quote becomes three; before a letter it stays
    // one.
    std::size_t slashes = 0;
    for (char c : exe) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') line.append(slashes * 2 + 1, '\\');
      else line.append(slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line + " service";
}

std::string_view state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "ContinuePending";
    case ServiceState::PausePending: return "PausePending";
    case ServiceState::Paused: return "Paused";
  }
  return "Unknown";
}

tl::expected<platform::SecurityDescriptor, std::string> security_descriptor_from_sddl(std::string_view sddl) {
  auto sd = platform::parse_sddl(sddl);
  if (!sd) return failure(fmt::format("bad security descriptor ({})", sd.error().code));
  return *sd;
}

// With reset the old data folder is emptied out first; without it the contents stay and only owner
// and rights are set again.
tl::expected<void, std::string> ensure_run_dir(HelperContext& ctx, bool reset) {
  const fs::path data = program_data_dir(ctx.system_root);
  std::error_code ec;
  if (reset) fs::remove_all(data, ec);
  auto sd = security_descriptor_from_sddl(kFolderSddl);
  if (!sd) return tl::unexpected(sd.error());
  const fs::path parent = data.parent_path();
  if (!fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return failure(fmt::format("create {}: {}", parent.string(), platform::os_error_from(ec).code));
  }
  // The outer folder comes first, since secure_folder creates a single level and fails if the
  // parent is absent.
  for (const fs::path& dir : {data, data / "run"})
    if (auto made = secure_folder(dir, *sd); !made) return made;
  return {};
}

// Polls every 250 ms and asks at least once, so a limit of 0 still succeeds if the state already
// matches.
tl::expected<void, std::string> wait_for_state(HelperContext& ctx, ServiceState target, std::uint64_t seconds) {
  if (!ctx.services.connect(platform::kScManagerConnect)) return winapi();
  if (!ctx.services.open_service(kServiceName, platform::kServiceQueryStatus)) return winapi();
  const auto start = ctx.clock.monotonic();
  while (true) {
    auto status = ctx.services.query_status(kServiceName);
    if (!status) return winapi();
    if (status->state == target) return {};
    if (static_cast<std::uint64_t>(whole_seconds_since(ctx.clock, start)) >= seconds)
      return failure(fmt::format("service is {}, not {}, after {}s", state_name(status->state),
                                 state_name(target), seconds));
    ctx.sleeper.sleep_for(std::chrono::milliseconds(250));
  }
}

// Reads the service's DACL, adds the owner's entry and writes it back. Repeating it for the same
// SID changes nothing.
tl::expected<void, std::string> grant_start(HelperContext& ctx, std::string_view sid) {
  if (!is_valid_sid_text(sid)) return failure("invalid owner SID");
  if (!ctx.services.connect(platform::kScManagerConnect)) return winapi();
  if (!ctx.services.open_service(kServiceName, platform::kServiceWriteDac | platform::kServiceReadControl))
    return winapi();
  auto current = ctx.services.query_security(kServiceName);
  if (!current) return failure(fmt::format("query security: {}", current.error().code));
  auto updated = add_owner_ace(*current, sid);
  if (!updated) return failure("unexpected service DACL");
  if (*updated == *current) return {};
  // Parsed only to catch a malformed result before it reaches the service; set_security is given
  // the text.
  auto sd = security_descriptor_from_sddl(*updated);
  if (!sd) return tl::unexpected(sd.error());
  if (auto set = ctx.services.set_security(kServiceName, *updated); !set)
    return failure(fmt::format("set security: {}", set.error().code));
  return {};
}

// Works for a first install and for a repeat over an existing service. Steps already done are not
// rolled back when a later one fails.
tl::expected<void, std::string> install_service(HelperContext& ctx, std::string_view sid) {
  if (!is_valid_sid_text(sid)) return failure("invalid owner SID");
  // The SID must be stored before the start at the end: the service reads it on startup and stops
  // with exit code 1 if it finds no valid one.
  if (auto key = reg_create_key(ctx.registry, kHelperKey); !key)
    return failure("registry: " + key.error().text());
  if (auto set = reg_set_string(ctx.registry, kHelperKey, kOwnerSidValue, sid); !set)
    return failure("registry: " + set.error().text());
  if (!ctx.services.connect(platform::kScManagerConnect | platform::kScManagerCreateService)) return winapi();
  auto exe = ctx.exe_path();
  if (!exe) return failure(exe.error().text());
  const auto config = registration(*exe);

  auto opened = ctx.services.open_service(kServiceName, platform::kServiceStop | platform::kServiceStart |
                                                            platform::kServiceQueryStatus |
                                                            platform::kServiceChangeConfig);
  if (opened) {
    if (!ctx.services.change_config(kServiceName, config)) return failure(fmt::format("change config: {}", kWinapiText));
    (void)ctx.services.set_description(kServiceName, kServiceDescription);
    auto status = ctx.services.query_status(kServiceName);
    // A status that cannot be read counts as not stopped. The old process has to be gone before
    // the start below, or that start would meet a service still running.
    if (!status || status->state != ServiceState::Stopped) {
      (void)ctx.services.control_service(kServiceName, platform::kServiceControlStop);
      if (auto stopped = wait_for_state(ctx, ServiceState::Stopped, 10); !stopped) return stopped;
    }
    if (auto dirs = ensure_run_dir(ctx, false); !dirs) return dirs;
  } else {
    // A new service begins with an emptied data folder, while the branch above keeps what is
    // there.
    if (auto dirs = ensure_run_dir(ctx, true); !dirs) return dirs;
    const auto first = ctx.clock.monotonic();
    // A service marked for deletion lingers until its last handle closes, so creation is retried
    // with doubling pauses. Counting pauses alone, the tries fall at 0, 0.2, 0.6, 1.4, 3.0, 6.2
    // and 12.6 seconds; the last is past the limit, so its failure is final.
    auto pause = std::chrono::milliseconds(200);
    while (true) {
      auto created = ctx.services.create_service(kServiceName, config);
      if (created) break;
      if (created.error().code == platform::kErrorServiceMarkedForDelete &&
          whole_seconds_since(ctx.clock, first) <= 9) {
        ctx.sleeper.sleep_for(pause);
        pause *= 2;
        continue;
      }
      return failure(fmt::format("create service: {} (Some({}))", kWinapiText, created.error().code));
    }
    (void)ctx.services.set_description(kServiceName, kServiceDescription);
  }

  if (auto granted = grant_start(ctx, sid); !granted) return granted;
  // grant_start opened the service for DACL access only, so the start right is requested here.
  if (!ctx.services.open_service(kServiceName, platform::kServiceStart)) return winapi();
  if (!ctx.services.start_service(kServiceName)) return failure(fmt::format("start: {}", kWinapiText));
  return {};
}

// A service that cannot be opened does not stop the clean-up of registry and folder, but a failed
// delete returns before either is touched.
tl::expected<void, std::string> uninstall_service(HelperContext& ctx) {
  if (!ctx.services.connect(platform::kScManagerConnect)) return winapi();
  if (ctx.services.open_service(kServiceName, platform::kServiceDelete | platform::kServiceStop)) {
    (void)ctx.services.control_service(kServiceName, platform::kServiceControlStop);
    if (!ctx.services.delete_service(kServiceName)) return winapi();
  }
  (void)reg_delete_tree(ctx.registry, kTovanKey);
  std::error_code ec;
  fs::remove_all(program_data_dir(ctx.system_root), ec);
  return {};
}

// Expects the command itself in args[0], without the program name. Returns 0 on success and 1 on
// failure, with the reason on err.
int run_helper_main(std::span<const std::string> args, HelperContext& ctx, std::ostream& err,
                    const std::function<tl::expected<void, std::string>()>& run_service) {
  auto finish = [&](const tl::expected<void, std::string>& r) {
    if (r) return 0;
    err << "tovan-helper: " << r.error() << "\n";
    err.flush();
    return 1;
  };
  if (args.empty()) return finish(failure(std::string(kLongUsage)));
  const std::string& cmd = args[0];
  if (cmd == "service") return finish(run_service());
  if (cmd == "install") {
    if (args.size() < 3 || args[1] != "--owner-sid") return finish(failure(std::string(kShortUsage)));
    return finish(install_service(ctx, args[2]));
  }
  if (cmd == "uninstall") return finish(uninstall_service(ctx));
  if (cmd == "grant-start") {
    // Takes the SID that install stored, not one from the command line.
    if (auto key = reg_open_key(ctx.registry, kHelperKey, platform::kKeyRead); !key)
      return finish(failure("registry: " + key.error().text()));
    auto sid = reg_get_string(ctx.registry, kHelperKey, kOwnerSidValue);
    if (!sid) return finish(failure("registry: " + sid.error().text()));
    return finish(grant_start(ctx, *sid));
  }
  if (cmd == "wait-ready") {
    // A missing or unparsable timeout leaves the default of 10 seconds.
    std::uint64_t seconds = 10;
    if (args.size() >= 3 && args[1] == "--timeout")
      if (auto n = parse_u64(args[2])) seconds = *n;
    return finish(wait_for_state(ctx, ServiceState::Running, seconds));
  }
  return finish(failure(std::string(kLongUsage)));
}

}  // namespace tovan::helper
