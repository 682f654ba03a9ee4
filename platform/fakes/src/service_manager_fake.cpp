/*
 * Simulates a service manager over a map keyed by service_key. Calls that address an existing
 * service go through find, which records the call, applies a one-time injected failure and
 * resolves the name; the method then checks the state and changes the entry. State and deletion
 * mark work together: a marked service stays in the map until a later lookup or creation finds it
 * Stopped and erases it. The host side only stores the handler and the reported statuses, and does
 * not feed them back into the map.
 */
#include "tovan/platform/service_manager_fake.hpp"

#include "tovan/platform/sddl.hpp"

namespace tovan::platform {
namespace {


}  // namespace

std::optional<OsError> MemoryServiceManager::injected(const char* op) {
  auto it = fail_once.find(op);
  if (it == fail_once.end()) return std::nullopt;
  OsError e = it->second;
  // Removed on use, so the next call of the same operation goes through.
  fail_once.erase(it);
  return e;
}

tl::expected<MemoryServiceManager::Service*, OsError> MemoryServiceManager::find(const char* op,
                                                                                 std::string_view name) {
  // Recorded before any failure, so refused calls appear in the list too.
  calls.push_back(std::string(op) + " " + std::string(name));
  if (auto e = injected(op)) return tl::unexpected(*e);
  auto it = services.find(service_key(name));
  if (it == services.end()) return os_failure(kErrorServiceDoesNotExist);
  // As in the service database: a deletion is finished once the service stopped.
  if (it->second.marked_for_delete && it->second.status.state == ServiceState::Stopped) {
    services.erase(it);
    return os_failure(kErrorServiceDoesNotExist);
  }
  // Points into the map and stays valid until this entry is erased; inserting other services does
  // not move it.
  return &it->second;
}

tl::expected<void, OsError> MemoryServiceManager::connect(std::uint32_t) {
  calls.push_back("connect");
  if (auto e = injected("connect")) return tl::unexpected(*e);
  return {};
}

tl::expected<void, OsError> MemoryServiceManager::open_service(std::string_view name, std::uint32_t) {
  auto s = find("open", name);
  if (!s) return tl::unexpected(s.error());
  return {};
}

tl::expected<void, OsError> MemoryServiceManager::create_service(std::string_view name,
                                                                 const ServiceConfig& config) {
  calls.push_back("create " + std::string(name));
  if (auto e = injected("create")) return tl::unexpected(*e);
  // Counts down whatever the name, even one not in the map: with 2, two creations fail and the
  // third goes on. An injected failure returns earlier and uses none of the count.
  if (create_marked_for_delete > 0) {
    --create_marked_for_delete;
    return os_failure(kErrorServiceMarkedForDelete);
  }
  auto it = services.find(service_key(name));
  // Creation does not go through find, so it finishes a pending deletion itself and the name can
  // be used again. A marked service that has not stopped still blocks its name.
  if (it != services.end() && it->second.marked_for_delete && it->second.status.state == ServiceState::Stopped)
    services.erase(it);
  else if (it != services.end())
    return os_failure(it->second.marked_for_delete ? kErrorServiceMarkedForDelete : kErrorServiceExists);
  // The key is absent by now, so this makes a new entry: apart from config, nothing carries over
  // from a service deleted under the same name.
  services[service_key(name)].config = config;
  return {};
}

tl::expected<void, OsError> MemoryServiceManager::change_config(std::string_view name,
                                                                const ServiceConfig& config) {
  auto s = find("change_config", name);
  if (!s) return tl::unexpected(s.error());
  if ((*s)->marked_for_delete) return os_failure(kErrorServiceMarkedForDelete);
  (*s)->config = config;
  return {};
}

tl::expected<void, OsError> MemoryServiceManager::set_description(std::string_view name,
                                                                  std::string_view text) {
  auto s = find("set_description", name);
  if (!s) return tl::unexpected(s.error());
  (*s)->description = std::string(text);
  return {};
}

tl::expected<ServiceStatus, OsError> MemoryServiceManager::query_status(std::string_view name) {
  auto s = find("query_status", name);
  if (!s) return tl::unexpected(s.error());
  return (*s)->status;
}

tl::expected<void, OsError> MemoryServiceManager::start_service(std::string_view name) {
  auto s = find("start", name);
  if (!s) return tl::unexpected(s.error());
  if ((*s)->marked_for_delete) return os_failure(kErrorServiceMarkedForDelete);
  // Every state but Stopped counts as running, including one left behind by state_after_stop or
  // on_start.
  if ((*s)->status.state != ServiceState::Stopped) return os_failure(kErrorServiceAlreadyRunning);
  (*s)->status.state = ServiceState::Running;
  (*s)->status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
  // Runs after the state is set to Running, so the callback can overwrite it, for example to
  // imitate a service that ends at once. The start still reports success.
  if (on_start) on_start(**s);
  return {};
}

tl::expected<ServiceStatus, OsError> MemoryServiceManager::control_service(std::string_view name,
                                                                           std::uint32_t control) {
  auto s = find("control", name);
  if (!s) return tl::unexpected(s.error());
  // Comes before the state check, so an unknown control sent to a stopped service gives invalid
  // parameter, not service not active.
  if (control != kServiceControlStop && control != kServiceControlInterrogate) return os_failure(kErrorInvalidParameter);
  ServiceStatus& st = (*s)->status;
  if (st.state == ServiceState::Stopped) return os_failure(kErrorServiceNotActive);
  // Answered before the accept mask is looked at, as it changes nothing.
  if (control == kServiceControlInterrogate) return st;
  if ((st.controls_accepted & kServiceAcceptStop) == 0) return os_failure(kErrorServiceCannotAcceptCtrl);
  // With state_after_stop set to another state, the service keeps its accepted controls and a
  // further stop can be sent. The setting is not used up and applies to later stops as well.
  st.state = state_after_stop.value_or(ServiceState::Stopped);
  if (st.state == ServiceState::Stopped) st.controls_accepted = 0;
  return st;
}

tl::expected<void, OsError> MemoryServiceManager::delete_service(std::string_view name) {
  auto s = find("delete", name);
  if (!s) return tl::unexpected(s.error());
  // Reached only while the marked service has not stopped; for a stopped one, find has already
  // erased it and reported that it does not exist.
  if ((*s)->marked_for_delete) return os_failure(kErrorServiceMarkedForDelete);
  // A running service only is marked; it goes once it has stopped.
  if ((*s)->status.state == ServiceState::Stopped) services.erase(service_key(name));
  else (*s)->marked_for_delete = true;
  return {};
}

tl::expected<std::string, OsError> MemoryServiceManager::query_security(std::string_view name) {
  auto s = find("query_security", name);
  if (!s) return tl::unexpected(s.error());
  return dacl_part((*s)->sddl);
}

tl::expected<void, OsError> MemoryServiceManager::set_security(std::string_view name,
                                                               std::string_view sddl) {
  auto s = find("set_security", name);
  if (!s) return tl::unexpected(s.error());
  // Parsed only as a check: the text is stored as given, and one that does not parse leaves the
  // previous descriptor in place.
  auto parsed = parse_sddl(sddl);
  if (!parsed) return tl::unexpected(parsed.error());
  (*s)->sddl = std::string(sddl);
  return {};
}

tl::expected<void, OsError> MemoryServiceManager::register_control_handler(std::string_view,
                                                                           ServiceControlHandler h) {
  calls.push_back("register_handler");
  // A refusal leaves any handler registered earlier in place.
  if (refuse_handler_registration) return os_failure(kErrorServiceDoesNotExist);
  handler = std::move(h);
  return {};
}

tl::expected<void, OsError> MemoryServiceManager::set_status(const ServiceStatus& status) {
  // Each report is appended, so a test can check the whole sequence of states and not just the
  // last.
  reported.push_back(status);
  return {};
}

}  // namespace tovan::platform
