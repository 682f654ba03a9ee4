#pragma once
// The six trial sign-up commands as dispatcher bodies. They run without the
// engine: each call gets the ports alone.

#include <memory>

#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/trial/trial_client.hpp"

namespace tovan::app {

// Registers trial_status, trial_captcha, trial_send_code, trial_resend_code,
// trial_verify and trial_resend_verify; every body answers the TrialResult's
// JSON, bad input included.
void add_trial_commands(CommandBodies& b, std::shared_ptr<TrialPorts> ports);

}  // namespace tovan::app
