#pragma once
// The entry that starts the program when the user logs on, and the user's
// own switch for it in the system's start-up settings.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"
#include "tovan/platform/registry.hpp"

namespace tovan::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // The entry exists and the user has not switched it off.
  virtual bool is_autostart_enabled() = 0;
  // The entry exists, whatever the user's switch says.
  virtual bool autostart_entry_exists() = 0;
  // On: writes the entry for the running program and clears the user's
  // "off"; off: removes the entry. The error is the system's message with
  // its code.
  virtual tl::expected<void, std::string> enable_autostart(bool on) = 0;
};

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kAutostartValueName = "Tovan";
inline constexpr std::string_view kAutostartFlag = "--autostart";

// The entry's text: the program's path in double quotes, a blank, the flag.
std::string autostart_command(std::string_view program_path);

class RegistryAutostart final : public Autostart {
 public:
  using ProgramPath = std::function<tl::expected<std::string, OsError>()>;
  RegistryAutostart(Registry& registry, ProgramPath program_path)
      : reg_(registry), program_path_(std::move(program_path)) {}

  bool is_autostart_enabled() override;
  bool autostart_entry_exists() override;
  tl::expected<void, std::string> enable_autostart(bool on) override;

 private:
  Registry& reg_;
  ProgramPath program_path_;
};

// Holds the answer of is_autostart_enabled in memory, so that a caller under
// a lock reads no registry: read when made, after each change made through
// it, and on reread().
class RememberedAutostart final : public Autostart {
 public:
  explicit RememberedAutostart(Autostart& inner) : inner_(inner), enabled_(inner.is_autostart_enabled()) {}

  bool is_autostart_enabled() override { return enabled_.load(); }
  bool autostart_entry_exists() override { return inner_.autostart_entry_exists(); }
  tl::expected<void, std::string> enable_autostart(bool on) override {
    auto done = inner_.enable_autostart(on);
    reread();
    return done;
  }
  // The user may switch the entry off in the system's settings meanwhile.
  void reread() { enabled_.store(inner_.is_autostart_enabled()); }

 private:
  Autostart& inner_;
  std::atomic<bool> enabled_;
};

}  // namespace tovan::platform
