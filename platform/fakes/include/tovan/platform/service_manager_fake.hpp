#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovan/platform/service_manager.hpp"

namespace tovan::platform {

// In-memory manager and host for unit tests: services live in a map, a
// start makes the service Running at once (or runs `on_start`), a stop makes
// it Stopped (or leaves `state_after_stop`), and each call can be told to
// fail. Calls are recorded in order as "op name". Otherwise it keeps the
// stand-in's rules: 87 for an unknown control, 1061 when the service does not
// accept a stop, and a running service deleted is only marked (1072) until
// it stops.
class MemoryServiceManager final : public ServiceManager, public ServiceHost {
 public:
  struct Service {
    ServiceConfig config;
    std::string description;
    std::string sddl = std::string(kDefaultServiceSddl);
    ServiceStatus status;
    bool marked_for_delete = false;
  };

  std::map<std::string, Service> services;
  std::vector<std::string> calls;
  // Next failure of an operation by its name ("connect", "open", "create",
  // "change_config", "query_status", "start", "control", "delete",
  // "query_security", "set_security"), used once.
  std::map<std::string, OsError> fail_once;
  // Creation fails with 1072 this many more times.
  int create_marked_for_delete = 0;
  std::optional<ServiceState> state_after_stop;
  std::function<void(Service&)> on_start;
  // The host side: reports and the registered handler.
  std::vector<ServiceStatus> reported;
  ServiceControlHandler handler;
  bool refuse_handler_registration = false;

  tl::expected<void, OsError> connect(std::uint32_t access) override;
  tl::expected<void, OsError> open_service(std::string_view name, std::uint32_t access) override;
  tl::expected<void, OsError> create_service(std::string_view name, const ServiceConfig& config) override;
  tl::expected<void, OsError> change_config(std::string_view name, const ServiceConfig& config) override;
  tl::expected<void, OsError> set_description(std::string_view name, std::string_view text) override;
  tl::expected<ServiceStatus, OsError> query_status(std::string_view name) override;
  tl::expected<void, OsError> start_service(std::string_view name) override;
  tl::expected<ServiceStatus, OsError> control_service(std::string_view name, std::uint32_t control) override;
  tl::expected<void, OsError> delete_service(std::string_view name) override;
  tl::expected<std::string, OsError> query_security(std::string_view name) override;
  tl::expected<void, OsError> set_security(std::string_view name, std::string_view sddl) override;

  tl::expected<void, OsError> register_control_handler(std::string_view name,
                                                       ServiceControlHandler h) override;
  tl::expected<void, OsError> set_status(const ServiceStatus& status) override;

 private:
  tl::expected<Service*, OsError> find(const char* op, std::string_view name);
  std::optional<OsError> injected(const char* op);
};

}  // namespace tovan::platform
