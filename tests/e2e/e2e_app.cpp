// tovan-app as the window tests run it: the release program, except that the
// service's hosts reach a fake service inside this process, on loopback with
// a certificate authority made for the run. Built with the tests only.
//
//   tovan-app-e2e --fake-service <folder> [tovan-app's own arguments]
//
// `/sub/<id>` answers every ID with two lines and a usage header; the trial's
// calls on the product site open it, send its codes and grant it (any code
// and captcha answer will do); every other path of every service host
// answers 404.

#include <cstdio>
#include <string>
#include <string_view>

#include "fake_service.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/update.hpp"
#include "tovan/shell/run_app.hpp"

namespace {

constexpr std::string_view kSubscription =
    "vless://u0@n0.example.net:443#东京 01\n"
    "vless://u1@n1.example.net:443#大阪 02\n";

std::string service_folder(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--fake-service") return argv[i + 1];
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovan;
  const std::string folder = service_folder(argc, argv);
  if (folder.empty()) {
    std::fprintf(stderr, "tovan-app-e2e: --fake-service <folder> is required\n");
    return 2;
  }
  // Nothing the window tests start may reach the real internet.
  testing::FakeService service(folder, {std::string(endpoints::raw_file_host), std::string(update::kCodeHost),
                                        std::string(update::kReleaseAssetHosts[0]), std::string(update::kReleaseAssetHosts[1])});
  service.route("GET", "/sub/*", [](const testing::FakeRequest&) {
    return testing::FakeReply{
        200, {{"subscription-userinfo", "upload=1000; download=2000; total=10000000000"}}, std::string(kSubscription)};
  });
  const auto answer = [](std::string body) {
    return [body = std::move(body)](const testing::FakeRequest&) {
      return testing::FakeReply{200, {{"content-type", "application/json"}}, body};
    };
  };
  service.route("GET", "/api/trial/status", answer(R"({"ok":true,"open":true,"days":7,"quota_gb":1})"));
  service.route("POST", "/api/trial/captcha",
                answer(R"({"ok":true,"id":"c1","svg":"<svg xmlns='http://www.w3.org/2000/svg' width='96' height='36'>)"
                       R"(<text x='10' y='24' font-size='18'>K7P2</text></svg>"})"));
  const std::string sent = R"({"ok":true,"email_masked":"te***@example.com","cooldown_s":60})";
  const std::string granted = R"({"ok":true,"email_masked":"te***@example.com","mail_sent":true})";
  service.route("POST", "/api/trial/send-code", answer(sent));
  service.route("POST", "/api/trial/resend-id/send-code", answer(sent));
  service.route("POST", "/api/trial/verify", answer(granted));
  service.route("POST", "/api/trial/resend-id/verify", answer(granted));
  app::ProgramInputs inputs;
  inputs.http = service.client_factory();
  return shell::run_app(argc, argv, std::move(inputs));
}
