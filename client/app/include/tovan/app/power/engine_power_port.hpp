#pragma once
// The engine as the power-events handler sees it.

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"
#include "tovan/app/power/power_events.hpp"

namespace tovan::app {

// What runs after the machine wakes up; the supervision code provides it.
using ResumeHandler = std::function<asio::awaitable<void>(std::shared_ptr<Engine>)>;

class EnginePowerPort final : public PowerEnginePort {
 public:
  EnginePowerPort(std::shared_ptr<Engine> engine, ResumeHandler on_resume);

  asio::awaitable<bool> core_running() override;
  asio::awaitable<void> helper_stop_core() override;
  // Runs the resume handler as an engine task of its own.
  void spawn_on_resume() override;

 private:
  std::shared_ptr<Engine> engine_;
  ResumeHandler on_resume_;
};

}  // namespace tovan::app
