/*
 * Controls Windows services from outside and hosts one from inside. The manager half keeps an SCM
 * handle and a map of open service handles; each operation takes a handle from the map or opens
 * one for that call. In the host half, run_dispatcher publishes its State in a global and blocks
 * in the dispatcher, which calls service_entry and so the caller's main function. That function is
 * expected to register a control handler first and report status after, because set_status needs
 * the handle registration gives.
 */
#include "tovan/platform/service_manager.hpp"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "security.hpp"
#include "tovan/platform/sddl.hpp"
#include "wide.hpp"

namespace tovan::platform {
namespace {

// Owns one SCM or service handle; null means empty. Declaring the moves removes the copies, so no
// handle is closed twice.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(ScHandle&& o) noexcept : h(o.h) { o.h = nullptr; }
  ScHandle& operator=(ScHandle&& o) noexcept {
    // Without this check, moving a handle onto itself would close it and leave it null.
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~ScHandle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseServiceHandle(h);
    h = nullptr;
  }
};

// The process id comes separately because SERVICE_STATUS has no field for it.
ServiceStatus status_of(const SERVICE_STATUS& s, std::uint32_t pid) {
  ServiceStatus out;
  out.service_type = s.dwServiceType;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.process_id = pid;
  return out;
}

// Reads the thread's last error, so call it directly after the Win32 call that failed. In a return
// statement it runs before local handles are closed.
tl::unexpected<OsError> failed() { return tl::unexpected(last_os_error()); }

}  // namespace

struct WindowsServiceManager::Handles {
  ScHandle manager;
  std::map<std::string, ScHandle> services;  // by service_key

  // Opens the manager on first use with the connect right alone. Creating a service needs more, so
  // connect must be called with that right before create_service.
  tl::expected<SC_HANDLE, OsError> manager_handle() {
    if (manager.h == nullptr) {
      manager = ScHandle(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      if (manager.h == nullptr) return failed();
    }
    return manager.h;
  }

  // The service opened by open_service or create_service, else one opened
  // for this call with `access`, held in `temporary`.
  tl::expected<SC_HANDLE, OsError> service(std::string_view name, DWORD access, ScHandle& temporary) {
    // A kept handle is returned with the rights it was opened with, and `access` is ignored. A
    // service opened for SERVICE_QUERY_STATUS alone therefore makes start_service fail with access
    // denied.
    if (auto it = services.find(service_key(name)); it != services.end()) return it->second.h;
    auto m = manager_handle();
    if (!m) return tl::unexpected(m.error());
    // The caller owns `temporary`, so the raw handle returned is valid only until that variable is
    // destroyed.
    temporary = ScHandle(::OpenServiceW(*m, win::widen(name).c_str(), access));
    if (temporary.h == nullptr) return failed();
    return temporary.h;
  }
};

WindowsServiceManager::WindowsServiceManager() : handles_(std::make_unique<Handles>()) {}
// Defined here because unique_ptr needs the complete Handles type to delete it.
WindowsServiceManager::~WindowsServiceManager() = default;

tl::expected<void, OsError> WindowsServiceManager::connect(std::uint32_t access) {
  // The new connection is opened before the old one is touched: a failure leaves the manager and
  // all kept services as they were, while success drops both.
  ScHandle m(::OpenSCManagerW(nullptr, nullptr, access));
  if (m.h == nullptr) return failed();
  handles_->services.clear();
  handles_->manager = std::move(m);
  return {};
}

tl::expected<void, OsError> WindowsServiceManager::open_service(std::string_view name, std::uint32_t access) {
  auto m = handles_->manager_handle();
  if (!m) return tl::unexpected(m.error());
  ScHandle s(::OpenServiceW(*m, win::widen(name).c_str(), access));
  if (s.h == nullptr) return failed();
  // Opening the same key again closes the earlier handle, and the new one's rights apply from then
  // on.
  handles_->services[service_key(name)] = std::move(s);
  return {};
}

tl::expected<void, OsError> WindowsServiceManager::create_service(std::string_view name,
                                                                  const ServiceConfig& config) {
  auto m = handles_->manager_handle();
  if (!m) return tl::unexpected(m.error());
  // No account: the service runs as LocalSystem.
  ScHandle s(::CreateServiceW(*m, win::widen(name).c_str(), win::widen(config.display_name).c_str(),
                              SERVICE_ALL_ACCESS, config.service_type, config.start_type, config.error_control,
                              win::widen(config.binary_path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (s.h == nullptr) return failed();
  // This handle has SERVICE_ALL_ACCESS, so later calls on the service are not limited by its
  // rights.
  handles_->services[service_key(name)] = std::move(s);
  return {};
}

tl::expected<void, OsError> WindowsServiceManager::change_config(std::string_view name,
                                                                 const ServiceConfig& config) {
  ScHandle temporary;
  auto s = handles_->service(name, SERVICE_CHANGE_CONFIG, temporary);
  if (!s) return tl::unexpected(s.error());
  // Null arguments leave those settings, such as the account and dependencies, unchanged.
  if (!::ChangeServiceConfigW(*s, config.service_type, config.start_type, config.error_control,
                              win::widen(config.binary_path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              win::widen(config.display_name).c_str()))
    return failed();
  return {};
}

tl::expected<void, OsError> WindowsServiceManager::set_description(std::string_view name, std::string_view text) {
  ScHandle temporary;
  auto s = handles_->service(name, SERVICE_CHANGE_CONFIG, temporary);
  if (!s) return tl::unexpected(s.error());
  // The structure takes a non-const pointer, so the text needs a writable string that lives
  // through the call. An empty text removes the description.
  std::wstring wide = win::widen(text);
  SERVICE_DESCRIPTIONW description{wide.data()};
  if (!::ChangeServiceConfig2W(*s, SERVICE_CONFIG_DESCRIPTION, &description)) return failed();
  return {};
}

tl::expected<ServiceStatus, OsError> WindowsServiceManager::query_status(std::string_view name) {
  ScHandle temporary;
  auto s = handles_->service(name, SERVICE_QUERY_STATUS, temporary);
  if (!s) return tl::unexpected(s.error());
  SERVICE_STATUS_PROCESS p{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(*s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed))
    return failed();
  // Repacked into the older structure so that status_of serves this call and control_service
  // alike.
  SERVICE_STATUS plain{p.dwServiceType,       p.dwCurrentState, p.dwControlsAccepted, p.dwWin32ExitCode,
                       p.dwServiceSpecificExitCode, p.dwCheckPoint, p.dwWaitHint};
  return status_of(plain, p.dwProcessId);
}

tl::expected<void, OsError> WindowsServiceManager::start_service(std::string_view name) {
  ScHandle temporary;
  auto s = handles_->service(name, SERVICE_START, temporary);
  if (!s) return tl::unexpected(s.error());
  // Success means the start was accepted, not that the service is running; query_status tells when
  // it is.
  if (!::StartServiceW(*s, 0, nullptr)) return failed();
  return {};
}

tl::expected<ServiceStatus, OsError> WindowsServiceManager::control_service(std::string_view name,
                                                                            std::uint32_t control) {
  // Asks for no more than the control needs: a stop opens with SERVICE_STOP, a custom code such as
  // 130 with SERVICE_USER_DEFINED_CONTROL.
  const DWORD access = control == kServiceControlStop ? SERVICE_STOP
                       : control == kServiceControlInterrogate ? SERVICE_INTERROGATE
                                                              : SERVICE_USER_DEFINED_CONTROL;
  ScHandle temporary;
  auto s = handles_->service(name, access, temporary);
  if (!s) return tl::unexpected(s.error());
  SERVICE_STATUS status{};
  if (!::ControlService(*s, control, &status)) return failed();
  // ControlService reports no process id, so it is 0 here; query_status gives the real one.
  return status_of(status, 0);
}

tl::expected<void, OsError> WindowsServiceManager::delete_service(std::string_view name) {
  ScHandle temporary;
  auto s = handles_->service(name, DELETE, temporary);
  if (!s) return tl::unexpected(s.error());
  if (!::DeleteService(*s)) return failed();
  // The service goes once every handle on it is closed.
  handles_->services.erase(service_key(name));
  return {};
}

tl::expected<std::string, OsError> WindowsServiceManager::query_security(std::string_view name) {
  ScHandle temporary;
  auto s = handles_->service(name, READ_CONTROL, temporary);
  if (!s) return tl::unexpected(s.error());
  DWORD needed = 0;
  ::QueryServiceObjectSecurity(*s, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  // The sizing call is expected to fail but to set the size; a size still at zero means it failed
  // for another reason.
  if (needed == 0) return failed();
  std::vector<unsigned char> buf(needed);
  if (!::QueryServiceObjectSecurity(*s, DACL_SECURITY_INFORMATION, buf.data(), needed, &needed)) return failed();
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(buf.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
    return failed();
  win::LocalPtr<wchar_t*> owned(text);
  return dacl_part(win::narrow(text));
}

tl::expected<void, OsError> WindowsServiceManager::set_security(std::string_view name, std::string_view sddl) {
  // The text is parsed first, so malformed SDDL fails before any service is opened.
  auto sd = win::descriptor_from_sddl(sddl);
  if (!sd) return tl::unexpected(sd.error());
  ScHandle temporary;
  auto s = handles_->service(name, WRITE_DAC, temporary);
  if (!s) return tl::unexpected(s.error());
  // Only the DACL is written, even if the text names an owner or group, which is why WRITE_DAC is
  // enough.
  if (!::SetServiceObjectSecurity(*s, DACL_SECURITY_INFORMATION, sd->get())) return failed();
  return {};
}

// The dispatcher calls back into plain functions: the one host of the
// process is found through this pointer while the dispatcher runs.
struct WindowsServiceHost::State {
  std::string name;
  std::function<void()> service_main;
  // Guards handler, status_handle and stopped_reported, which the control, service and caller
  // threads may share. The name and main function are set before the dispatcher starts.
  std::mutex mu;
  ServiceControlHandler handler;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  // Stops service_entry from reporting a second stop after set_status has reported one.
  bool stopped_reported = false;
};

namespace {

// Set only while a dispatcher runs; it also marks the process's single host slot as taken.
std::shared_ptr<WindowsServiceHost::State> g_running;
std::mutex g_running_mu;

DWORD WINAPI control_entry(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  auto* state = static_cast<WindowsServiceHost::State*>(context);
  ServiceControlHandler handler;
  {
    std::lock_guard lock(state->mu);
    // Copied so that it runs without the lock: a handler that calls set_status would otherwise
    // deadlock on mu.
    handler = state->handler;
  }
  if (!handler) return ERROR_CALL_NOT_IMPLEMENTED;
  return handler(control, event_type);
}

void WINAPI service_entry(DWORD, LPWSTR*) {
  std::shared_ptr<WindowsServiceHost::State> state;
  {
    std::lock_guard lock(g_running_mu);
    state = g_running;
  }
  if (!state) return;
  // Called with no lock held, since it may register a handler and set the status, both of which
  // take mu.
  state->service_main();
  std::lock_guard lock(state->mu);
  // The dispatcher returns only once the service reports itself stopped.
  if (state->status_handle != nullptr && !state->stopped_reported) {
    // Reached when the main function returned without reporting a stop; the exit code is then
    // NO_ERROR.
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, NO_ERROR, 0, 0, 0};
    ::SetServiceStatus(state->status_handle, &s);
    state->stopped_reported = true;
  }
}

}  // namespace

tl::expected<void, OsError> WindowsServiceHost::run_dispatcher(std::string_view name,
                                                               std::function<void()> service_main) {
  state_ = std::make_shared<State>();
  state_->name = std::string(name);
  state_->service_main = std::move(service_main);
  {
    std::lock_guard lock(g_running_mu);
    if (g_running) return os_failure(kErrorServiceAlreadyRunning);
    g_running = state_;
  }
  std::wstring wide = win::widen(name);
  // The null entry ends the table. The name is kept in `wide`, which outlives the blocking call.
  SERVICE_TABLE_ENTRYW table[] = {{wide.data(), service_entry}, {nullptr, nullptr}};
  const BOOL ran = ::StartServiceCtrlDispatcherW(table);
  // Saved at once, before the cleanup below can change the last error.
  const OsError error = last_os_error();
  {
    std::lock_guard lock(g_running_mu);
    g_running.reset();
  }
  if (!ran) return tl::unexpected(error);
  return {};
}

tl::expected<void, OsError> WindowsServiceHost::register_control_handler(std::string_view name,
                                                                         ServiceControlHandler handler) {
  if (!state_) return os_failure(kErrorServiceDoesNotExist);
  {
    std::lock_guard lock(state_->mu);
    // Stored before registration, because a control may arrive as soon as the system knows
    // control_entry. The lock is released first so that control_entry can take it.
    state_->handler = std::move(handler);
  }
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(win::widen(name).c_str(), control_entry, state_.get());
  if (h == nullptr) return failed();
  std::lock_guard lock(state_->mu);
  state_->status_handle = h;
  return {};
}

tl::expected<void, OsError> WindowsServiceHost::set_status(const ServiceStatus& status) {
  if (!state_) return os_failure(kErrorInvalidHandle);
  std::lock_guard lock(state_->mu);
  if (state_->status_handle == nullptr) return os_failure(kErrorInvalidHandle);
  SERVICE_STATUS s{status.service_type, static_cast<DWORD>(status.state), status.controls_accepted,
                   status.win32_exit_code, 0, 0, 0};
  if (!::SetServiceStatus(state_->status_handle, &s)) return failed();
  // Set only after the system accepted the report; if it refused, service_entry still tries when
  // the main function returns.
  if (status.state == ServiceState::Stopped) state_->stopped_reported = true;
  return {};
}

}  // namespace tovan::platform
