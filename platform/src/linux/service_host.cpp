/*
 * Runs inside the service process and links it to the database. run_dispatcher checks that this
 * process is the one the keeper started, runs the service's main function on a worker thread and
 * turns signals into control handler calls on its own thread. It also sets name_, so registering a
 * handler or setting a status fails until it has got that far.
 */
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "service_database.hpp"
#include "tovan/platform/service_manager.hpp"

namespace tovan::platform {
namespace {


}  // namespace

FileServiceHost::FileServiceHost(std::filesystem::path root) : root_(std::move(root)) {}

tl::expected<void, OsError> FileServiceHost::run_dispatcher(std::string_view name,
                                                            std::function<void()> service_main) {
  const char* env_name = std::getenv("TOVAN_SERVICE_NAME");
  if (env_name == nullptr || service_key(env_name) != service_key(name) || !detail::valid_service_name(name))
    return os_failure(kErrorFailedServiceControllerConnect);
  auto dir = root_ / "services" / service_key(name);
  {
    // The starter records our pid under the lock before it lets go.
    detail::DbLock lock(root_ / "services");
    // Reads the raw status, where start_service_as stored the pid it spawned.
    if (detail::load_status(dir).process_id != static_cast<std::uint32_t>(::getpid()))
      return os_failure(kErrorFailedServiceControllerConnect);
  }
  name_ = service_key(name);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGUSR1);
  // Blocked before the worker exists, so that it inherits the mask. A thread with SIGTERM
  // unblocked could take the signal and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread worker([&] {
    service_main();
    ::kill(::getpid(), SIGUSR1);
  });
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // The worker sends SIGUSR1 when the main function has returned, which ends the loop.
    if (sig == SIGUSR1) break;
    ServiceControlHandler h;
    {
      // The handler is copied under the mutex but called outside it, so it may register another
      // handler without waiting on its own thread.
      std::lock_guard g(mu_);
      h = handler_;
    }
    // A control that arrives before a handler is registered is dropped.
    if (h) h(sig == SIGTERM ? kServiceControlStop : kServiceControlShutdown, 0);
  }
  worker.join();
  return {};
}

tl::expected<void, OsError> FileServiceHost::register_control_handler(std::string_view name,
                                                                      ServiceControlHandler handler) {
  std::lock_guard g(mu_);
  if (name_.empty() || service_key(name) != name_) return os_failure(kErrorServiceDoesNotExist);
  handler_ = std::move(handler);
  return {};
}

tl::expected<void, OsError> FileServiceHost::set_status(const ServiceStatus& status) {
  if (name_.empty()) return os_failure(kErrorInvalidHandle);
  detail::DbLock lock(root_ / "services");
  ServiceStatus st = status;
  // Whatever pid the caller passed is replaced, since current_status judges the service by this
  // process.
  st.process_id = static_cast<std::uint32_t>(::getpid());
  return detail::save_status(root_ / "services" / name_, st);
}

}  // namespace tovan::platform
