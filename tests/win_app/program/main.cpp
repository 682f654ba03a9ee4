// tovan-app.exe as the Windows tests start it: the release program, except
// that the service's hosts are answered inside this process, each request
// as a refused connection, so nothing a test starts reaches the internet.
// Built with the tests only.

#include <memory>

#include "../../support/fake_http.hpp"
#include "tovan/shell/run_app.hpp"

int main(int argc, char** argv) {
  tovan::app::ProgramInputs inputs;
  inputs.http = std::make_unique<tovan::testing::FakeHttp>();
  return tovan::shell::run_app(argc, argv, std::move(inputs));
}
