#pragma once
// Outcome records of the helper set-up, the updater and the helper-status
// check, and the diagnostic text forms that their log lines carry:
// Name, Name(datum), Name { field: value }, texts quoted with escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovan/core/update.hpp"

namespace tovan {

// A failed launch of the elevated helper installer.
namespace helper_launch {
struct Declined {  // the user cancelled the elevation prompt
  bool operator==(const Declined&) const = default;
};
struct Exit {  // the installer ended with a code other than 0
  std::uint32_t code = 0;
  bool operator==(const Exit&) const = default;
};
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
}  // namespace helper_launch
using HelperLaunchOutcome = std::variant<helper_launch::Declined, helper_launch::Exit, helper_launch::Other>;

// A failed manifest or installer check: the core's record.
using UpdateError = update::UpdateError;

// The kind of a failed update step.
namespace update_failure {
struct Network {
  bool operator==(const Network&) const = default;
};
struct Integrity {
  UpdateError error;
  bool operator==(const Integrity&) const = default;
};
struct Disk {
  bool operator==(const Disk&) const = default;
};
}  // namespace update_failure
using UpdateFailureKind = std::variant<update_failure::Network, update_failure::Integrity, update_failure::Disk>;

// The word the view's update record shows: "network", "verify" or "disk".
std::string_view short_word(const UpdateFailureKind& kind);

// The answer of the helper's pipe to a ping.
namespace pipe_probe {
struct Ok {
  std::uint32_t proto = 0;
  bool operator==(const Ok&) const = default;
};
struct Refused {
  bool operator==(const Refused&) const = default;
};
struct NoPipe {
  bool operator==(const NoPipe&) const = default;
};
struct AccessDenied {
  bool operator==(const AccessDenied&) const = default;
};
struct Error {
  bool operator==(const Error&) const = default;
};
struct NotAsked {
  bool operator==(const NotAsked&) const = default;
};
}  // namespace pipe_probe
using HelperPipeProbe = std::variant<pipe_probe::Ok, pipe_probe::Refused, pipe_probe::NoPipe,
                                     pipe_probe::AccessDenied, pipe_probe::Error, pipe_probe::NotAsked>;

// The helper service's state as the service manager reports it.
enum class HelperServiceState { NotInstalled, Stopped, StopPending, StartPending, Running, Other, Unknown };

// Each appends the record's text form to `out`.
void append_text(std::string& out, const HelperLaunchOutcome& v);
void append_text(std::string& out, const UpdateError& v);
void append_text(std::string& out, const UpdateFailureKind& v);
void append_text(std::string& out, const HelperPipeProbe& v);
void append_text(std::string& out, HelperServiceState v);
// An optional OS error code: Some(231) or None.
void append_text(std::string& out, std::optional<std::int32_t> os_code);
// A text between double quotes with \\ \" \t \r \n and \u{..} escapes.
void append_quoted(std::string& out, std::string_view text);

template <class T>
std::string text_of(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

// The texts of the log lines that carry these records.
enum class UpdateStep { Check, Download };
// "helper install: Exit(1603)"
std::string helper_install_failure_text(const HelperLaunchOutcome& outcome);
// "update check: <source>: Network", "update download: <source>: Integrity(Hash)"
std::string update_failure_text(UpdateStep step, std::string_view source, const UpdateFailureKind& kind);
// "helper pipe: os error Some(231): <error text>"
std::string helper_pipe_failure_text(std::optional<std::int32_t> os_code, std::string_view error_text);
// "helper stopped (scm Stopped, ping NotAsked)"
std::string helper_status_text(std::string_view helper_state, HelperServiceState scm, const HelperPipeProbe& ping);
// The error of a pipe request that ran out of time: "pipe: os error None"
std::string pipe_deadline_error_text(std::optional<std::int32_t> os_code);

}  // namespace tovan
