#include "tovan/helper/service.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "tovan/helper/registry_ops.hpp"
#include "utf8_text.hpp"

namespace tovan::helper {
using platform::ServiceState;
using platform::ServiceStatus;

namespace {

constexpr std::uint32_t kProto = kHelperProto;

ServiceStatus status_of(ServiceState state, std::uint32_t accepted, std::uint32_t exit_code) {
  ServiceStatus s;
  s.service_type = platform::kServiceWin32OwnProcess;
  s.state = state;
  s.controls_accepted = accepted;
  s.win32_exit_code = exit_code;
  return s;
}

}  // namespace

Response error_response(std::string message) {
  Response r;
  r.ok = false;
  r.error = std::move(message);
  r.proto = kProto;
  r.running = false;
  return r;
}

void write_response(std::string& out, const Response& r) {
  std::string line = helper_response_line(r);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  out += line;
}

HelperService::HelperService(HelperContext& ctx, platform::ServiceHost& host, CoreLauncher& core,
                             std::function<void(int)> end_process, std::ostream& err)
    : ctx_(ctx), host_(host), core_(core), end_process_(std::move(end_process)), err_(err) {
  core_.set_reporter([this](const std::string& line) {
    std::lock_guard lock(err_mu_);
    err_ << line << "\n";
    err_.flush();
  });
}

// The launcher may outlive this service (tests keep it); its lines must not
// reach a stream that is gone.
HelperService::~HelperService() { core_.set_reporter({}); }

void HelperService::service_main() {
  auto registered = host_.register_control_handler(
      kServiceName, [this](std::uint32_t control, std::uint32_t event_type) {
        return handle_service_control(control, event_type);
      });
  if (!registered) return;
  status_registered_ = true;
  (void)host_.set_status(status_of(ServiceState::Running,
                                   platform::kServiceAcceptStop | platform::kServiceAcceptShutdown, 0));
  // A core that outlived an earlier helper process would hold the ports.
  if (core_.end_recorded_core()) {
    std::lock_guard lock(err_mu_);
    err_ << "core: ended the core an earlier helper left running\n";
    err_.flush();
  }
  std::optional<std::string> owner;
  if (reg_open_key(ctx_.registry, kHelperKey, platform::kKeyRead)) {
    if (auto sid = reg_get_string(ctx_.registry, kHelperKey, kOwnerSidValue)) owner = *sid;
  }
  if (!owner || !is_valid_sid_text(*owner)) {
    (void)host_.set_status(status_of(ServiceState::Stopped, 0, 1));
    return;
  }
  serve_pipe(*owner);
}

std::uint32_t HelperService::handle_service_control(std::uint32_t control, std::uint32_t) {
  switch (control) {
    case platform::kServiceControlInterrogate:
      return 0;
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      core_.kill_core();
      if (status_registered_) (void)host_.set_status(status_of(ServiceState::Stopped, 0, 0));
      end_process_(0);
      return 0;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void HelperService::serve_pipe(const std::string& owner_sid) {
  while (keep_serving()) {
    if (!serve_pipe_cycle(owner_sid)) ctx_.sleeper.sleep_for(std::chrono::seconds(1));
  }
}

bool HelperService::serve_pipe_cycle(const std::string& owner_sid) {
  auto report = [&](const std::string& message) {
    std::lock_guard lock(err_mu_);
    err_ << "pipe: " << message << "\n";
    err_.flush();
    return false;
  };
  auto sd = security_descriptor_from_sddl(fmt::format(fmt::runtime(kPipeSddlTemplate), owner_sid));
  if (!sd) return report(sd.error());
  auto instance = platform::PipeInstance::create(ctx_.system_root, kPipeName, *sd);
  if (!instance) return report(fmt::format("CreateNamedPipeW failed ({})", instance.error().code));
  // One instance for every client: the pipe is never missing between two.
  do {
    auto conn = instance->connect();
    if (!conn) return report("ConnectNamedPipe failed");
    auto writer = conn->duplicate();
    if (!writer) return report(writer.error().text());
    auto reader = conn->duplicate();
    if (!reader) return report(reader.error().text());
    conn->close();
    serve_connection(*reader, *writer, &*instance);
  } while (keep_serving());
  return true;
}

void HelperService::serve_connection(platform::PipeStream& reader, platform::PipeStream& writer,
                                     [[maybe_unused]] platform::PipeInstance* instance) {
  // The connection's bytes are read straight into one buffer and each line
  // is handled where it lies: a start request of megabytes is copied neither
  // chunk by chunk nor out of the buffer. It has room for the longest line
  // that is answered, "\r\n" included, and never grows; its memory is taken
  // only as bytes arrive.
  constexpr std::size_t kRoom = kMaxRequestLine + 2;
  const auto buf = std::make_unique_for_overwrite<char[]>(kRoom);
  std::size_t begin = 0, filled = 0, scanned = 0;
  bool at_end = false;
  while (true) {
    // One line: up to and including "\n", or what is left at the end of input.
    std::optional<std::size_t> newline;
    while (true) {
      const void* found = std::memchr(buf.get() + scanned, '\n', filled - scanned);
      if (found) {
        newline = static_cast<std::size_t>(static_cast<const char*>(found) - buf.get());
        break;
      }
      scanned = filled;
      // Past the limit even if a "\r" were to follow: no reply will come.
      if (filled - begin > kMaxRequestLine + 1) return;
      if (at_end) break;
      if (filled == kRoom) {
        // Full, with a line shorter than the room: room from the lines
        // already handled.
        std::memmove(buf.get(), buf.get() + begin, filled - begin);
        filled -= begin;
        scanned -= begin;
        begin = 0;
      }
      auto n = reader.read_some(buf.get() + filled, kRoom - filled);
      if (!n) return;
      if (*n == 0) at_end = true;
      else filled += *n;
#ifndef _WIN32
      // A client of the pipe is served after this one's further requests.
      if (*n > 0 && instance) instance->stop_listening();
#endif
    }
    if (filled == begin) return;
    const std::size_t end = newline ? *newline + 1 : filled;
    std::string_view line(buf.get() + begin, end - begin);
    begin = scanned = end;
    if (!is_valid_utf8(line)) return;
    if (newline) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.size() > kMaxRequestLine) return;

    auto request = parse_request(line);
    Response reply = request ? handle_request(*request) : error_response("bad request");
    std::string out;
    write_response(out, reply);
    out += '\n';
#ifndef _WIN32
    // A client usually closes once it has its reply and opens the pipe again
    // for its next request: it must find the pipe listening, not busy, where
    // it would pause before trying again.
    if (instance && begin == filled) (void)instance->listen();
#endif
    if (!writer.write_all(out)) return;
  }
}

namespace {

// One overload per request kind: a new kind without its own handling does not
// compile, so it cannot fall through to another kind's answer.
template <class... F>
struct Overloads : F... {
  using F::operator()...;
};
template <class... F>
Overloads(F...) -> Overloads<F...>;

}  // namespace

Response HelperService::handle_request(const Request& request) {
  Response r;
  r.ok = true;
  r.proto = kProto;
  std::visit(Overloads{
                 [&](const request::Ping&) {
                   if (auto digest = core_.core_sha256()) r.core_sha256 = *digest;
                   r.running = core_.core_running();
                 },
                 [&](const request::Start& op) {
                   auto launched = core_.launch_core(op.config, op.provider);
                   if (launched) r.running = true;
                   else r = error_response(launched.error());
                 },
                 [&](const request::WriteProvider& op) {
                   auto written = write_run_file(core_.folders().run_dir, "nodes.yaml", op.provider);
                   if (!written) r = error_response(written.error());
                 },
                 [&](const request::Stop&) { core_.kill_core(); },
                 [&](const request::Status&) { r.running = core_.core_running(); },
             },
             request);
  return r;
}

}  // namespace tovan::helper
