// A small service for the service manager's tests on Windows: run by the
// manager as `service NAME PIPE OWNER-SID`, it serves PIPE, answering "ping"
// with "pong" and the account it runs as, until it is stopped.

#include <atomic>
#include <cstdio>
#include <string>

#include "tovan/platform/pipe.hpp"
#include "tovan/platform/sddl.hpp"
#include "tovan/platform/service_manager.hpp"
#include "tovan/platform/sid.hpp"

namespace tp = tovan::platform;

namespace {

std::atomic<bool> stopping{false};

void serve(const std::string& pipe, const std::string& owner) {
  auto sd = tp::parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + owner + ")");
  if (!sd) return;
  while (true) {
    auto instance = tp::PipeInstance::create({}, pipe, *sd);
    if (!instance) return;
    auto conn = instance->connect();
    if (stopping) return;
    if (!conn) continue;
    std::string line;
    char c;
    while (true) {
      auto n = conn->read_some(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line += c;
    }
    const std::string reply = line == "ping" ? "pong " + tp::current_user_sid() + "\n" : "?\n";
    (void)conn->write_all(reply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "service") return 2;
  const std::string name = argv[2], pipe = argv[3], owner = argv[4];
  tp::WindowsServiceHost host;
  auto ran = host.run_dispatcher(name, [&] {
    auto registered = host.register_control_handler(name, [&](std::uint32_t control, std::uint32_t) -> std::uint32_t {
      if (control == tp::kServiceControlInterrogate) return 0;
      if (control != tp::kServiceControlStop && control != tp::kServiceControlShutdown) return 120;
      tp::ServiceStatus pending;
      pending.state = tp::ServiceState::StopPending;
      (void)host.set_status(pending);
      // Wakes the pipe loop; the host reports Stopped once it has returned.
      stopping = true;
      (void)tp::open_pipe({}, pipe, tp::current_user_sid());
      return 0;
    });
    if (!registered) return;
    tp::ServiceStatus running;
    running.state = tp::ServiceState::Running;
    running.controls_accepted = tp::kServiceAcceptStop | tp::kServiceAcceptShutdown;
    (void)host.set_status(running);
    serve(pipe, owner);
  });
  if (!ran) {
    std::fprintf(stderr, "dispatcher: %u\n", static_cast<unsigned>(ran.error().code));
    return 1;
  }
  return 0;
}
