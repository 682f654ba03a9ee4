#pragma once
// After the machine woke up: the helper, the network, a stale subscription
// and a waiting retry are looked at again at once.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

// A subscription older than this is fetched again on resume.
inline constexpr std::chrono::seconds kResumeRecheckAge{1800};

asio::awaitable<void> on_resume(Engine& e);
// on_resume holding the engine alive (a resume handler for the power events).
asio::awaitable<void> on_resume_task(std::shared_ptr<Engine> e);
// Starts on_resume detached; returns at once.
void spawn_on_resume(Engine& e);

}  // namespace tovan::app
