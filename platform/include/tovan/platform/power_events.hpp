#pragma once
// Session-end and sleep/resume announcements, in the shape the system's
// broadcast messages have, so one handler table serves every source.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace tovan::platform {

inline constexpr std::uint32_t kWmQueryEndSession = 0x11;
inline constexpr std::uint32_t kWmEndSession = 0x16;  // wparam: 1 the session ends, 0 it goes on
inline constexpr std::uint32_t kWmPowerBroadcast = 0x218;
inline constexpr std::uint32_t kWmWtsSessionChange = 0x2B1;  // wparam: one of kWtsSession*

// Power-broadcast events (the wparam of kWmPowerBroadcast).
inline constexpr std::uint64_t kPbtApmSuspend = 4;
inline constexpr std::uint64_t kPbtApmResumeSuspend = 7;
inline constexpr std::uint64_t kPbtApmPowerStatusChange = 10;
inline constexpr std::uint64_t kPbtApmResumeAutomatic = 18;

// Session changes (the wparam of kWmWtsSessionChange).
inline constexpr std::uint64_t kWtsSessionLogon = 5;
inline constexpr std::uint64_t kWtsSessionLock = 7;
inline constexpr std::uint64_t kWtsSessionUnlock = 8;

struct PowerMessage {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  bool operator==(const PowerMessage&) const = default;
};

// Answers one message; the result goes back to the sender where it asks.
using PowerMessageHandler = std::function<std::intptr_t(const PowerMessage&)>;

class PowerEventSource {
 public:
  virtual ~PowerEventSource() = default;
  // Listens on the calling thread and hands each message to `handler`
  // there, until stop() or the source's end. Fails at once, with a text,
  // when it cannot listen at all.
  virtual tl::expected<void, std::string> run(const PowerMessageHandler& handler) = 0;
  // Ends run(); callable from any thread, also before run().
  virtual void stop() = 0;
};

// logind on the system bus: sleep and resume from PrepareForSleep, session
// end from this process's session and from PrepareForShutdown.
std::unique_ptr<PowerEventSource> make_logind_power_source();

// Windows: a hidden window of the class "MorvekPowerEvents" that receives
// the power, session-end and session-change messages.
std::unique_ptr<PowerEventSource> make_window_power_source();

// The source of the system built for: logind on Linux, the window on Windows.
std::unique_ptr<PowerEventSource> make_system_power_source();

}  // namespace tovan::platform
