// The helper's pipe, the service manager's view of the helper service and
// the elevated installation.

#include <fmt/format.h>

#include "tovan/app/helper/helper_client.hpp"
#include "tovan/platform/pipe.hpp"
#include "tovan/platform/sid.hpp"

namespace tovan::app {
namespace {

using platform::OsError;

PipeError os_failure(const OsError& e) { return PipeError{static_cast<std::int32_t>(e.code), e.text()}; }
// Carries no system code, so helper_request_retry does not repeat the request.
PipeError data_failure(std::string text) { return PipeError{std::nullopt, std::move(text)}; }

// The reply line: up to and including the first line feed, or up to the end
// of input. Never more than kMaxHelperReply bytes are held.
tl::expected<std::string, PipeError> read_reply_line(platform::PipeStream& reader,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::stop_token& stop) {
  std::string line;
  char buf[8192];
  while (true) {
    auto n = reader.read_some_until(buf, sizeof buf, deadline, stop);
    // A passed deadline or a stop request also has to end the wait here, since the loop has no
    // check of its own.
    if (!n) return tl::unexpected(os_failure(n.error()));
    // At the end of input the text so far is returned even without a line feed; it may be empty,
    // and it is left to the JSON parser to judge it.
    if (*n == 0) return line;
    std::string_view chunk(buf, *n);
    const auto end = chunk.find('\n');
    // Bytes after the line feed are dropped, as a call expects one reply line.
    if (end != std::string_view::npos) chunk = chunk.substr(0, end + 1);
    // Checked before the append, so the line never grows past the limit. A reply of exactly
    // kMaxHelperReply bytes still passes.
    if (line.size() + chunk.size() > kMaxHelperReply)
      return tl::unexpected(data_failure(fmt::format("reply longer than {} bytes", kMaxHelperReply)));
    line.append(chunk);
    if (end != std::string_view::npos) return line;
  }
}

}  // namespace

SystemHelperClient::SystemHelperClient(std::filesystem::path system_root, platform::ServiceManager& services,
                                       platform::Elevation& elevation, platform::LogSink& log,
                                       std::string service_sid)
    : root_(std::move(system_root)),
      services_(services),
      elevation_(elevation),
      log_(log),
      service_sid_(std::move(service_sid)) {}

// Runs one exchange on a new pipe connection: open, send the request line, read the reply line,
// parse it. It blocks, so callers run it on the blocking pool. System errors keep their code,
// which the retry rule needs; a bad reply has none.
tl::expected<Response, PipeError> SystemHelperClient::call(const Request& request,
                                                           std::chrono::milliseconds reply_limit,
                                                           std::stop_token stop) {
  // One point in time for both the write and the read, so a slow write leaves less time for the
  // reply.
  const auto deadline = std::chrono::steady_clock::now() + reply_limit;
  // Only a pipe the helper service's account serves is trusted.
  std::optional<std::string> foreign;
  auto reader = platform::open_pipe(root_, kHelperPipeName, service_sid_, &foreign);
  if (!reader) {
    // Someone else holds the helper's pipe name: nothing was sent to it.
    if (foreign)
      return tl::unexpected(PipeError{static_cast<std::int32_t>(reader.error().code),
                                      fmt::format("the helper pipe is served by {}, not by the helper service",
                                                  *foreign)});
    return tl::unexpected(os_failure(reader.error()));
  }
  // Writing goes through a second handle to the same pipe, while the first is kept for reading the
  // reply.
  auto writer = reader->duplicate();
  if (!writer) return tl::unexpected(os_failure(writer.error()));
  if (auto sent = writer->write_all_until(helper_request_line(request), deadline, stop); !sent)
    return tl::unexpected(os_failure(sent.error()));
  auto line = read_reply_line(*reader, deadline, stop);
  if (!line) return tl::unexpected(line.error());
  auto reply = helper_response_from_json(*line);
  if (!reply) return tl::unexpected(data_failure(reply.error().message()));
  return *reply;
}

// Answers NotInstalled only if the manager says that the service does not exist. Other failures,
// such as denied access, give Unknown, so that helper_status goes on to ping instead of reporting
// a missing helper.
HelperServiceState SystemHelperClient::query_service() {
  using S = HelperServiceState;
  if (!services_.connect(platform::kScManagerConnect)) return S::Unknown;
  if (auto opened = services_.open_service(kHelperServiceName, platform::kServiceQueryStatus); !opened)
    return opened.error().code == platform::kErrorServiceDoesNotExist ? S::NotInstalled : S::Unknown;
  // The query goes by name and relies on the connect and open steps above having succeeded.
  auto status = services_.query_status(kHelperServiceName);
  if (!status) return S::Unknown;
  switch (status->state) {
    case platform::ServiceState::Stopped: return S::Stopped;
    case platform::ServiceState::StartPending: return S::StartPending;
    case platform::ServiceState::StopPending: return S::StopPending;
    case platform::ServiceState::Running: return S::Running;
    default: return S::Other;
  }
}

// Returns true once the start was accepted, not once the helper answers on its pipe.
bool SystemHelperClient::start_service() {
  if (!services_.connect(platform::kScManagerConnect)) return false;
  // The handle is opened with the start right only, which differs from the query right that
  // query_service asks for.
  tl::expected<void, OsError> started = services_.open_service(kHelperServiceName, platform::kServiceStart);
  if (started) started = services_.start_service(kHelperServiceName);
  // A service that already runs is what the caller wants, so this error counts as success.
  if (started || started.error().code == platform::kErrorServiceAlreadyRunning) return true;
  log_.write(platform::kLevelError, fmt::format("helper start: StartServiceW error {}", started.error().code));
  return false;
}

// Launches the helper with elevated rights and waits for it to exit, so it blocks for as long as
// the prompt and the installation take. A prompt the user turned down is reported apart from a
// launch that failed and from a non-zero exit code.
tl::expected<void, HelperLaunchOutcome> SystemHelperClient::install_elevated(const std::string& helper_path) {
  // The SID is read here, before elevation, because the elevated process may run under another
  // administrator's account.
  auto child = elevation_.launch(helper_path, {"install", "--owner-sid", platform::current_user_sid()});
  if (!child) {
    if (child.error().code == platform::kErrorCancelled) return tl::unexpected(helper_launch::Declined{});
    return tl::unexpected(helper_launch::Other{fmt::format("ShellExecuteExW error {}", child.error().code)});
  }
  // A code that cannot be read counts as 1, a failure.
  const int code = child->wait().value_or(1);
  if (code == 0) return {};
  // The cast keeps the bits of a negative code: -1 is reported as 4294967295.
  return tl::unexpected(helper_launch::Exit{static_cast<std::uint32_t>(code)});
}

}  // namespace tovan::app
