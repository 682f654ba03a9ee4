#pragma once
// The command bodies the program installs in its dispatcher.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/commands/dispatcher.hpp"
#include "tovan/app/store/persist.hpp"
#include "tovan/core/view.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::app {

// The reply of a command that answers nothing.
inline const std::string kNullReply = "null";

// Changes the saved settings under the state lock; when `change` reports a
// change, writes a copy with the next save number after the lock is released
// and pushes a view.
asio::awaitable<bool> change_settings(Engine& e, std::function<bool(Persist&)> change);

// Writes `record` with save number `seq` on the blocking pool.
asio::awaitable<void> save_settings(Engine& e, std::uint64_t seq, Persist record);

// The bodies by command name; the trial and install bodies come from their
// own parts through add_<x>_commands(CommandBodies&, ...) of their own. A
// body reaches another feature through the engine's steps (`e.steps`);
// one the engine was not given fails its command with a logic error.
void add_onboarding_commands(CommandBodies& b);
void add_consent_commands(CommandBodies& b);
void add_rule_commands(CommandBodies& b);
void add_connection_commands(CommandBodies& b);
void add_update_check_command(CommandBodies& b);
void add_subscription_commands(CommandBodies& b);

void add_site_commands(CommandBodies& b, platform::LogSink& log);
// read_announce, open_announce_url, open_contact, contact_qr, open_showcase;
// `os_description` names the system in a contact mail, read on the blocking pool.
void add_content_commands(CommandBodies& b, platform::LogSink& log, std::function<std::string()> os_description);

// Opens `url` when it is an openable https page (url_policy.hpp); a failing
// opener is logged under `label` and answered with the browser message.
CommandReply open_checked_url(AppPort& app, platform::LogSink& log, std::string_view label, std::string_view url);

// Every body of this folder.
CommandBodies standard_command_bodies(platform::LogSink& log);

}  // namespace tovan::app
