#include "tovan/app/trial/trial_commands.hpp"

#include <utility>

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines the frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

namespace {

// `ports` rides in this frame, so it outlives the request's blocking job
// even when the dispatcher holding the bodies goes first.
asio::awaitable<CommandReply> answer(std::shared_ptr<TrialPorts> ports, asio::awaitable<TrialResult> request) {
  TrialResult r = co_await std::move(request);
  ports.reset();
  co_return CommandReply(trial_result_json(r));
}

}  // namespace

void add_trial_commands(CommandBodies& b, std::shared_ptr<TrialPorts> ports) {
  b.async["trial_status"] = [ports](CommandCall) { return answer(ports, trial_status(*ports)); };
  b.async["trial_captcha"] = [ports](CommandCall) { return answer(ports, trial_captcha(*ports)); };
  b.async["trial_send_code"] = [ports](CommandCall c) {
    const CommandArgs& a = c.args;
    return answer(ports, trial_send_code(*ports, a.text(0), a.text(1), a.text(2), a.text(3)));
  };
  b.async["trial_resend_code"] = [ports](CommandCall c) {
    const CommandArgs& a = c.args;
    return answer(ports, trial_resend_code(*ports, a.text(0), a.text(1), a.text(2)));
  };
  b.async["trial_verify"] = [ports](CommandCall c) {
    const CommandArgs& a = c.args;
    return answer(ports, trial_verify(*ports, a.text(0), a.text(1), a.text(2), a.opt_text(3)));
  };
  b.async["trial_resend_verify"] = [ports](CommandCall c) {
    const CommandArgs& a = c.args;
    return answer(ports, trial_resend_verify(*ports, a.text(0), a.text(1)));
  };
}

}  // namespace tovan::app
