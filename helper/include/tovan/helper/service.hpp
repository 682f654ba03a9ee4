#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tovan/core/helper_pipe.hpp"
#include "tovan/helper/install.hpp"
#include "tovan/helper/launch.hpp"
#include "tovan/helper/request.hpp"
#include "tovan/platform/pipe.hpp"
#include "tovan/platform/service_manager.hpp"

namespace tovan::helper {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\TovanHelper)";
// LocalSystem: everything; the owner: read and write; nobody else.
inline constexpr std::string_view kPipeSddlTemplate = "D:P(A;;GA;;;SY)(A;;GRGW;;;{})";
inline constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;
Response error_response(std::string message);
// The compact reply object, absent optional keys left out (no line end).
void write_response(std::string& out, const Response& r);

// The running service: the control handler, the pipe loop, and the
// dispatch of requests onto the core launcher.
class HelperService {
 public:
  HelperService(HelperContext& ctx, platform::ServiceHost& host, CoreLauncher& core,
                std::function<void(int)> end_process, std::ostream& err);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // Registers the handler, reports running, reads the owner and serves the
  // pipe; returns only when the service cannot run.
  void service_main();
  std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type);

  // Serves the pipe for `owner_sid`, one client at a time, while
  // `keep_serving` says so (always, in the service).
  void serve_pipe(const std::string& owner_sid);
  // One pipe cycle: one pipe instance serving clients while `keep_serving`
  // says so; false after a set-up failure, whose message went to the error
  // stream.
  bool serve_pipe_cycle(const std::string& owner_sid);
  // Answers the requests of one connection until it ends. With the pipe's
  // `instance`, it listens for the next client while its reply goes out.
  void serve_connection(platform::PipeStream& reader, platform::PipeStream& writer,
                        platform::PipeInstance* instance = nullptr);
  Response handle_request(const Request& request);

  std::function<bool()> keep_serving = [] { return true; };

 private:
  HelperContext& ctx_;
  platform::ServiceHost& host_;
  CoreLauncher& core_;
  std::function<void(int)> end_process_;
  std::ostream& err_;
  std::mutex err_mu_;
  std::atomic<bool> status_registered_{false};
};

}  // namespace tovan::helper
