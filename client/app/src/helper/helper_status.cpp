// The retry rules of pipe requests and the helper's state from the service
// manager's view and a ping.

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "tovan/app/helper/helper_client.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/os_error.hpp"

namespace tovan::app {
namespace {

using std::chrono::milliseconds;

// Both states can pass by themselves: the pipe does not exist yet, or all its instances are taken.
// An error without a code equals neither and is therefore final.
bool retryable(const PipeError& e) {
  return e.code == static_cast<std::int32_t>(platform::kErrorFileNotFound) ||
         e.code == static_cast<std::int32_t>(platform::kErrorPipeBusy);
}

// Rethrows the stored exception, as that is the way to get at its type and text; e must not be
// null.
std::string task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("blocking task failed: {}", ex.what());
  } catch (...) {
    return "blocking task failed";
  }
}

}  // namespace

std::string_view helper_state_name(HelperState s) {
  switch (s) {
    case HelperState::Ready: return "ready";
    case HelperState::Starting: return "starting";
    case HelperState::Stopped: return "stopped";
    case HelperState::NotInstalled: return "not_installed";
    case HelperState::Broken: return "broken";
  }
  // Reached only by a value outside the enum.
  return "broken";
}

// The service manager's answer decides alone when the service is absent, stopped or in a state of
// its own; the probe counts only for the three states that leave the switch. A good ping from a
// helper with another protocol number gives Broken, not Ready.
HelperState classify_helper(HelperServiceState service, const HelperPipeProbe& probe) {
  using S = HelperServiceState;
  switch (service) {
    case S::NotInstalled: return HelperState::NotInstalled;
    case S::Stopped:
    case S::StopPending: return HelperState::Stopped;
    case S::Other: return HelperState::Starting;
    case S::StartPending:
    case S::Running:
    case S::Unknown: break;
  }
  if (const auto* ok = std::get_if<pipe_probe::Ok>(&probe))
    return ok->proto == kHelperProto ? HelperState::Ready : HelperState::Broken;
  if (std::holds_alternative<pipe_probe::Refused>(probe) || std::holds_alternative<pipe_probe::AccessDenied>(probe))
    return HelperState::Broken;
  // Here the ping got no usable answer. A service that is known to run may still be opening its
  // pipe, but if the manager could not tell either, the helper counts as not installed.
  return service == S::Unknown ? HelperState::NotInstalled : HelperState::Starting;
}

// Repeats the call while the pipe is missing or busy, with pauses of 100, 200, 400, 800 and then
// 1000 ms. With a deadline of 2000 ms and attempts that fail at once, the fourth pause still fits
// (700 + 800), the fifth does not (1500 + 1000), and the last error is returned. Each attempt is
// given the full deadline, so the whole can last longer than that.
asio::awaitable<tl::expected<Response, PipeError>> helper_request_retry(HelperLink link, Request request,
                                                                        milliseconds deadline) {
  const auto start = link.clock.monotonic();
  milliseconds pause{100};
  // Each task shares the request: a task whose caller gave up still runs to
  // its end with it, and a node file of megabytes is not copied per attempt.
  const auto shared = std::make_shared<const Request>(std::move(request));
  while (true) {
    tl::expected<Response, PipeError> result;
    try {
      auto attempt = [&client = link.client, r = shared, deadline, stop = link.stop] {
        return client.call(*r, deadline, stop);
      };
      result = co_await runtime::run_blocking(link.pool, std::move(attempt));
    } catch (...) {
      // A throwing task becomes an error without a code, which ends the loop below instead of
      // being tried again.
      result = tl::unexpected(PipeError{std::nullopt, task_failure(std::current_exception())});
    }
    if (result) co_return result;
    if (retryable(result.error()) && link.clock.monotonic() - start + pause < deadline) {
      co_await link.sleeper.sleep(pause);
      pause = std::min(pause * 2, milliseconds(1000));
      continue;
    }
    // A pipe that stayed missing or busy until time ran out is returned without a log line, since
    // this is normal for a helper that is not up.
    if (!retryable(result.error()))
      link.log.write(platform::kLevelError, helper_pipe_failure_text(result.error().code, result.error().text));
    co_return result;
  }
}

// Success here means that a reply arrived; whether the helper agreed is in the reply's own ok
// field, which the caller has to look at.
asio::awaitable<tl::expected<Response, std::string>> helper_request(HelperLink link, Request request) {
  auto attempts = helper_request_retry(link, std::move(request), kHelperRequestDeadline);
  auto result = co_await std::move(attempts);
  if (!result) co_return tl::unexpected(pipe_deadline_error_text(result.error().code));
  co_return *result;
}

// The outcome is dropped, so a caller cannot tell from this whether the core was stopped.
asio::awaitable<void> helper_stop_core(HelperLink link) {
  auto stop = helper_request(link, request::Stop{});
  (void)co_await std::move(stop);
}

// Starts the helper service on the pool; an exception counts as a failed start.
asio::awaitable<bool> helper_blocking_op(HelperLink link) {
  try {
    auto start = [&client = link.client] { return client.start_service(); };
    co_return co_await runtime::run_blocking(link.pool, std::move(start));
  } catch (...) {
    co_return false;
  }
}

// Asks the service manager first and pings only if the answer leaves room for a running helper, so
// a stopped or absent service does not cost the ping's retries. A failed query counts as Unknown,
// which still lets the ping find a helper that answers.
asio::awaitable<HelperState> helper_status(HelperLink link) {
  using S = HelperServiceState;
  S service = S::Unknown;
  try {
    auto query = [&client = link.client] { return client.query_service(); };
    service = co_await runtime::run_blocking(link.pool, std::move(query));
  } catch (...) {
    service = S::Unknown;
  }
  HelperPipeProbe probe = pipe_probe::NotAsked{};
  if (service == S::StartPending || service == S::Running || service == S::Unknown) {
    auto ping = helper_request_retry(link, request::Ping{}, kHelperPingDeadline);
    auto reply = co_await std::move(ping);
    if (reply && reply->ok)
      probe = pipe_probe::Ok{reply->proto};
    else if (reply)
      probe = pipe_probe::Refused{};
    else if (retryable(reply.error()))
      probe = pipe_probe::NoPipe{};
    else if (reply.error().code == static_cast<std::int32_t>(platform::kErrorAccessDenied))
      probe = pipe_probe::AccessDenied{};
    else
      probe = pipe_probe::Error{};
  }
  const HelperState state = classify_helper(service, probe);
  if (state != HelperState::Ready)
    link.log.write(platform::kLevelInfo, helper_status_text(helper_state_name(state), service, probe));
  co_return state;
}

// An exception is turned into the Other outcome, so the caller has one error type to handle.
asio::awaitable<tl::expected<void, HelperLaunchOutcome>> install_helper_task(HelperLink link,
                                                                             std::string helper_path) {
  try {
    auto install = [&client = link.client, path = std::move(helper_path)] { return client.install_elevated(path); };
    co_return co_await runtime::run_blocking(link.pool, std::move(install));
  } catch (...) {
    co_return tl::unexpected(HelperLaunchOutcome{helper_launch::Other{task_failure(std::current_exception())}});
  }
}

}  // namespace tovan::app
