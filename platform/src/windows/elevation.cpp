#include "tovan/platform/elevation.hpp"

#include <windows.h>
#include <shellapi.h>

#include "launch.hpp"
#include "wide.hpp"

namespace tovan::platform {
namespace {

tl::expected<ChildProcess, OsError> run_as(const std::wstring& program, const std::vector<std::string>& args) {
  const std::wstring parameters = win::command_line(args);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle to wait on; errors as codes, never as the shell's
  // own message boxes; done before the call returns.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  // A user who declines the prompt leaves 1223 here, which callers read as
  // "declined" rather than as a failure.
  if (!::ShellExecuteExW(&info)) return tl::unexpected(last_os_error());
  if (info.hProcess == nullptr) return os_failure(kErrorGenFailure);
  return ChildProcess(static_cast<int>(::GetProcessId(info.hProcess)), info.hProcess, nullptr);
}

}  // namespace

tl::expected<ChildProcess, OsError> ShellElevation::launch(const std::string& program,
                                                           const std::vector<std::string>& args) {
  return run_as(win::widen(program), args);
}

tl::expected<ChildProcess, OsError> ShellElevation::launch_file(const FileHandle& program,
                                                                const std::vector<std::string>& args) {
  win::Owned lock;
  auto path = win::held_path(program, lock);
  if (!path) return tl::unexpected(path.error());
  return run_as(*path, args);
}

}  // namespace tovan::platform
