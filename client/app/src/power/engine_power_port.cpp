/*
 * Connects power events to the engine: it tells whether a core is running, stops it through the
 * helper and starts the resume handler as an engine task.
 */
#include "tovan/app/power/engine_power_port.hpp"

#include <stdexcept>
#include <utility>

#include "tovan/app/helper/helper_client.hpp"

namespace tovan::app {

EnginePowerPort::EnginePowerPort(std::shared_ptr<Engine> engine, ResumeHandler on_resume)
    : engine_(std::move(engine)), on_resume_(std::move(on_resume)) {
  if (!engine_ || !on_resume_) throw std::logic_error("power port needs an engine and a resume handler");
}

asio::awaitable<bool> EnginePowerPort::core_running() {
  // A controller in the connection state stands for a running core.
  const bool running = co_await engine_->state.with([&](EngineState& s) { return s.connection.controller != nullptr; });
  co_return running;
}

asio::awaitable<void> EnginePowerPort::helper_stop_core() {
  // Without `app::` the name would find this method itself.
  co_await app::helper_stop_core(engine_->helper_link());
}

void EnginePowerPort::spawn_on_resume() { spawn_task(*engine_, "resume", on_resume_); }

}  // namespace tovan::app
