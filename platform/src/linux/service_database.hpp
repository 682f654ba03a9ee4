#pragma once
// The service stand-in's database: one folder per service under
// "<root>/services" holding its registration, the status it last reported
// and an exit record per ended process. Changed only under the database lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/file_lock.hpp"
#include "tovan/platform/os_error.hpp"
#include "tovan/platform/service_manager.hpp"

namespace tovan::platform::detail {

// The database lock, root's alone: whoever could open it could hold it and
// stall the manager and every service. Callers that may not write the
// database go on without it; its files are replaced whole, so they read a
// service as it was before or after a change.
class DbLock {
 public:
  explicit DbLock(const std::filesystem::path& services);

 private:
  FileLock lock_;
};

struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  std::string description;
  std::string sddl;
  bool marked_for_delete = false;
};

// A name that can stand as a folder name: not empty, no separators.
bool valid_service_name(std::string_view name);

std::optional<ServiceRecord> load_record(const std::filesystem::path& dir);
tl::expected<void, OsError> save_record(const std::filesystem::path& dir, const ServiceRecord& r);

// The status as last written; a missing or damaged file reads as stopped.
ServiceStatus load_status(const std::filesystem::path& dir);
tl::expected<void, OsError> save_status(const std::filesystem::path& dir, const ServiceStatus& st);

// Each service process that ends leaves "exits/<pid>" holding its exit code.
// One record per process, so a monitor of an earlier run that writes late
// neither ends a later run nor hides the later run's own record.
std::filesystem::path exits_folder(const std::filesystem::path& dir);
std::optional<int> read_exit(const std::filesystem::path& dir, std::uint32_t pid);

// The status as it stands: a process that ended without reporting the stop
// counts as stopped with "process aborted".
ServiceStatus current_status(const std::filesystem::path& dir);

}  // namespace tovan::platform::detail
