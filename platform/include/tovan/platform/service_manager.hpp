#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

// The service manager: registered services, their start, stop, status and
// security. Service names compare case-insensitively.

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// Access rights to the manager and to one service.
inline constexpr std::uint32_t kScManagerConnect = 0x1;
inline constexpr std::uint32_t kScManagerCreateService = 0x2;
inline constexpr std::uint32_t kServiceQueryConfig = 0x1;
inline constexpr std::uint32_t kServiceChangeConfig = 0x2;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kServiceInterrogate = 0x80;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceReadControl = 0x20000;
inline constexpr std::uint32_t kServiceWriteDac = 0x40000;

// The DACL a new service gets, as on Windows.
inline constexpr std::string_view kDefaultServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

struct ServiceConfig {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path;  // a Windows command line: program, then arguments
  std::string display_name;
  // No account: LocalSystem (root). Nothing else is supported.
  bool operator==(const ServiceConfig&) const = default;
};

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t process_id = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// The caller's side: what an installer or a client asks of the manager.
// Every call checks the caller's rights against the service's DACL (root
// may do everything) and fails with Windows codes: 5 refused, 1056 already
// running, 1060 no such service, 1061 control not accepted now, 1062 not
// running, 1072 marked for deletion, 1073 exists.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual tl::expected<void, OsError> connect(std::uint32_t access) = 0;
  virtual tl::expected<void, OsError> open_service(std::string_view name, std::uint32_t access) = 0;
  virtual tl::expected<void, OsError> create_service(std::string_view name,
                                                     const ServiceConfig& config) = 0;
  virtual tl::expected<void, OsError> change_config(std::string_view name,
                                                    const ServiceConfig& config) = 0;
  virtual tl::expected<void, OsError> set_description(std::string_view name,
                                                      std::string_view text) = 0;
  virtual tl::expected<ServiceStatus, OsError> query_status(std::string_view name) = 0;
  virtual tl::expected<void, OsError> start_service(std::string_view name) = 0;
  // Sends a control; the status the manager knows afterwards.
  virtual tl::expected<ServiceStatus, OsError> control_service(std::string_view name,
                                                               std::uint32_t control) = 0;
  // Marks for deletion; the service goes once it has stopped.
  virtual tl::expected<void, OsError> delete_service(std::string_view name) = 0;
  // The DACL in SDDL form ("D:...").
  virtual tl::expected<std::string, OsError> query_security(std::string_view name) = 0;
  virtual tl::expected<void, OsError> set_security(std::string_view name, std::string_view sddl) = 0;
};

// The service's own side: a control handler and status reports.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual tl::expected<void, OsError> register_control_handler(std::string_view name,
                                                               ServiceControlHandler handler) = 0;
  virtual tl::expected<void, OsError> set_status(const ServiceStatus& status) = 0;
};

// The form service names compare in: ASCII letters in lower case.
std::string service_key(std::string_view name);

// Splits a Windows command line by the usual backslash and quote rules,
// the program name included.
std::vector<std::string> split_command_line(std::string_view line);

// The Linux stand-in: a service database folder "services" under the system
// root, one folder per service with its registration and its last reported
// status. A start is made by the service's keeper, a root process that
// stays while the service is registered (the first start by root launches
// it): it checks the caller against the descriptor, as the manager checks
// a user the descriptor lets start the service, and spawns the registered
// command line as root in "/", with only PATH, TOVAN_SYSTEM_ROOT (this
// database's root) and TOVAN_SERVICE_NAME in its environment and its
// output in the service's "output.log". With no keeper running only root
// can start a service (5 otherwise). A stop or shutdown control is a signal (SIGTERM, SIGUSR2)
// that the service's dispatcher hands to its control handler. The status is
// what the service reported, or Stopped with 1067 when its process is gone
// without reporting.
class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::filesystem::path root);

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

  // The registration as stored (tests and diagnostics).
  tl::expected<ServiceConfig, OsError> query_config(std::string_view name);
  std::optional<std::string> description(std::string_view name);
  // The exit code of the service's last process, once it has ended.
  std::optional<int> process_exit_code(std::string_view name);
  std::filesystem::path service_folder(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

// The service process's side of the stand-in.
class FileServiceHost final : public ServiceHost {
 public:
  explicit FileServiceHost(std::filesystem::path root);

  // Runs `service_main` on a thread of its own and delivers stop and
  // shutdown signals to the registered handler on the calling thread until
  // `service_main` returns. Fails with 1063 unless the manager started this
  // process as the service `name`.
  tl::expected<void, OsError> run_dispatcher(std::string_view name,
                                             std::function<void()> service_main);

  tl::expected<void, OsError> register_control_handler(std::string_view name,
                                                       ServiceControlHandler handler) override;
  tl::expected<void, OsError> set_status(const ServiceStatus& status) override;

 private:
  std::filesystem::path root_;
  std::string name_;
  std::mutex mu_;
  ServiceControlHandler handler_;
};

// Windows: the system's service control manager. connect opens the manager
// and open_service a service with the rights asked for; the other calls use
// that open service, or open it for the one call with the rights it needs.
class WindowsServiceManager final : public ServiceManager {
 public:
  WindowsServiceManager();
  ~WindowsServiceManager() override;
  WindowsServiceManager(const WindowsServiceManager&) = delete;
  WindowsServiceManager& operator=(const WindowsServiceManager&) = delete;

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

  struct Handles;

 private:
  std::unique_ptr<Handles> handles_;
};

// Windows: the service process's side, through the system's dispatcher.
// One per process.
class WindowsServiceHost final : public ServiceHost {
 public:
  // Runs `service_main` as the service `name` and returns once it has
  // returned and the service is stopped (reported Stopped here when
  // `service_main` did not). Fails with 1063 in a process the service
  // manager did not start.
  tl::expected<void, OsError> run_dispatcher(std::string_view name, std::function<void()> service_main);

  tl::expected<void, OsError> register_control_handler(std::string_view name,
                                                       ServiceControlHandler handler) override;
  tl::expected<void, OsError> set_status(const ServiceStatus& status) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovan::platform
