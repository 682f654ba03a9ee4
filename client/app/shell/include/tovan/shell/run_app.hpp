#pragma once
// The whole desktop program behind main(): the window, tray and
// notifications around the engine. Returns the process's exit code.

#include "tovan/app/program.hpp"

namespace tovan::shell {

// `inputs` replace production ports; the release main passes none.
int run_app(int argc, char** argv, app::ProgramInputs inputs = {});

}  // namespace tovan::shell
