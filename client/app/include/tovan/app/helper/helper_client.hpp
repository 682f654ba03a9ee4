#pragma once
// The application's side of the privileged helper: one request per pipe
// connection, the service manager's view of the helper service, its start,
// and the one-time elevated installation. `HelperClient` holds the blocking
// operations; the awaitable operations below run them on the blocking pool
// with the retry rules and map the outcome to a HelperState.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "tovan/app/outcome.hpp"
#include "tovan/core/helper_pipe.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/platform/clock.hpp"
#include "tovan/platform/elevation.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/sid.hpp"
#include "tovan/platform/sleeper.hpp"

namespace tovan::app {

inline constexpr std::string_view kHelperPipeName = R"(\\.\pipe\TovanHelper)";
inline constexpr std::string_view kHelperServiceName = "TovanHelper";
// The helper program's file in the application's own folder.
inline constexpr std::string_view kHelperFileName = "tovan-helper";

// A failed pipe call. `code` is the system's error code when there is one:
// 2 no pipe, 231 busy, 5 refused; none for an unreadable reply.
struct PipeError {
  std::optional<std::int32_t> code;
  std::string text;
  bool operator==(const PipeError&) const = default;
};

// The helper's condition as the engine keeps it.
enum class HelperState : std::uint8_t { Ready, Starting, Stopped, NotInstalled, Broken };
// "ready", "starting", "stopped", "not_installed", "broken".
std::string_view helper_state_name(HelperState s);

// The pure mapping of service state and probe.
HelperState classify_helper(HelperServiceState service, const HelperPipeProbe& probe);

// The blocking operations. Each may block its thread; the engine calls them
// only on the blocking pool.
class HelperClient {
 public:
  virtual ~HelperClient() = default;

  // One request on a connection of its own. The request must be written and
  // the reply come within `reply_limit`, else the call fails with 1460;
  // `stop` ends it early with 995.
  virtual tl::expected<Response, PipeError> call(const Request& request, std::chrono::milliseconds reply_limit,
                                                 std::stop_token stop) = 0;
  virtual HelperServiceState query_service() = 0;
  // True when the service was started or already runs.
  virtual bool start_service() = 0;
  // Runs `helper_path install --owner-sid <this user's SID>` elevated and
  // waits for it to end.
  virtual tl::expected<void, HelperLaunchOutcome> install_elevated(const std::string& helper_path) = 0;
};

// The real client: the pipe, the service manager and the elevated launch
// of tovan-helper. The pipe must be served by the helper service's own
// account (`service_sid`, LocalSystem); any other server is refused before a
// byte is sent. Wine runs services as its user, so tests there name that.
class SystemHelperClient final : public HelperClient {
 public:
  SystemHelperClient(std::filesystem::path system_root, platform::ServiceManager& services,
                     platform::Elevation& elevation, platform::LogSink& log = platform::process_log_sink(),
                     std::string service_sid = std::string(platform::kLocalSystemSid));

  tl::expected<Response, PipeError> call(const Request& request, std::chrono::milliseconds reply_limit,
                                         std::stop_token stop) override;
  HelperServiceState query_service() override;
  bool start_service() override;
  tl::expected<void, HelperLaunchOutcome> install_elevated(const std::string& helper_path) override;

 private:
  std::filesystem::path root_;
  platform::ServiceManager& services_;
  platform::Elevation& elevation_;
  platform::LogSink& log_;
  std::string service_sid_;
};

// A reply line longer than this is refused: the helper's replies are a few
// dozen bytes.
inline constexpr std::size_t kMaxHelperReply = 64 * 1024;

// What the awaitable operations need: the client, the blocking pool they run
// it on, the clock and sleeper of the retry pauses, where their lines go,
// and a stop that ends pending replies (process end).
struct HelperLink {
  HelperClient& client;
  runtime::BlockingPool& pool;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  platform::LogSink& log = platform::process_log_sink();
  std::stop_token stop = {};
};

inline constexpr std::chrono::milliseconds kHelperRequestDeadline{10000};
inline constexpr std::chrono::milliseconds kHelperPingDeadline{2000};

// Sends `request`, retrying a missing (2) or busy (231) pipe with pauses of
// 100 ms doubling to 1 s while the next attempt still starts before
// `deadline`. Any other failure ends it at once with an ERROR "helper pipe" line.
asio::awaitable<tl::expected<Response, PipeError>> helper_request_retry(HelperLink link, Request request,
                                                                        std::chrono::milliseconds deadline);
// helper_request_retry with 10 s; an error becomes "pipe: os error Some(N)" or "... None".
asio::awaitable<tl::expected<Response, std::string>> helper_request(HelperLink link, Request request);
// Sends "stop" and drops the outcome.
asio::awaitable<void> helper_stop_core(HelperLink link);
// start_service on the pool; a failed task gives false.
asio::awaitable<bool> helper_blocking_op(HelperLink link);
// The service state, and for StartPending, Running or Unknown a 2 s ping;
// logs every result but ready.
asio::awaitable<HelperState> helper_status(HelperLink link);
// install_elevated on the pool; a failed task gives Other.
asio::awaitable<tl::expected<void, HelperLaunchOutcome>> install_helper_task(HelperLink link,
                                                                             std::string helper_path);

}  // namespace tovan::app
