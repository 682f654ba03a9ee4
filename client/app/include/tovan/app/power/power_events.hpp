#pragma once
// Session end and resume from sleep, handled on a thread of their own:
// session end hands the user's proxy settings back and stops the core
// within a time limit; resume hands over to the engine's resume handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tovan/platform/log.hpp"
#include "tovan/platform/power_events.hpp"
#include "tovan/platform/sleeper.hpp"
#include "tovan/platform/system_proxy.hpp"

namespace tovan::app {

// What session end and resume need of the engine.
class PowerEnginePort {
 public:
  virtual ~PowerEnginePort() = default;
  // Whether a core runs (its controller is known); holds the state lock
  // only while it looks.
  virtual asio::awaitable<bool> core_running() = 0;
  // Sends the helper "stop" through the retrying pipe request and drops
  // the result.
  virtual asio::awaitable<void> helper_stop_core() = 0;
  // Starts the resume handler as an independent task, not awaited.
  virtual void spawn_on_resume() = 0;
};

inline constexpr std::chrono::milliseconds kSessionEndLimit{4000};

// One per process: it owns the engine slot, the session-end flag and the
// "power-events" thread.
class PowerEvents {
 public:
  PowerEvents(platform::SystemProxy& proxy, asio::any_io_executor runtime,
              platform::Sleeper& sleeper, platform::LogSink& log);
  // Stops the source and joins the thread.
  ~PowerEvents();
  PowerEvents(const PowerEvents&) = delete;
  PowerEvents& operator=(const PowerEvents&) = delete;

  // Fills the engine slot and starts the thread running `source`. A second
  // call changes nothing and answers false.
  bool spawn_power_event_thread(std::shared_ptr<PowerEnginePort> engine,
                                std::unique_ptr<platform::PowerEventSource> source);

  // The message table; runs on the power thread and blocks it at session
  // end until the stop has finished or the limit has passed.
  std::intptr_t handle_message(const platform::PowerMessage& msg);

  // Restores the proxy again, then stops the core when one runs.
  asio::awaitable<void> stop_on_session_end(std::shared_ptr<PowerEnginePort> engine);

  bool session_end_handled() const { return session_end_handled_.load(); }

 private:
  void session_end();
  std::shared_ptr<PowerEnginePort> engine() const;

  platform::SystemProxy& proxy_;
  asio::any_io_executor runtime_;
  platform::Sleeper& sleeper_;
  platform::LogSink& log_;
  mutable std::mutex slot_mu_;
  std::shared_ptr<PowerEnginePort> engine_slot_;
  std::unique_ptr<platform::PowerEventSource> source_;
  std::atomic<bool> session_end_handled_{false};
  std::thread thread_;
};

}  // namespace tovan::app
