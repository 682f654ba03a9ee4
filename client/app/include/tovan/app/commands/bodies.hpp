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

// The steps of other parts that the command bodies call, each replaceable by
// a fake in tests. engine_command_hooks fills those the engine provides; the
// program sets the rest where it puts the engine together. Calling an unset
// one is a logic error, answered with its text.
struct CommandHooks {
  // The view snapshot (build_view with the program's content feeds).
  std::function<asio::awaitable<View>(Engine&)> build_view;
  // Sends the saved rules to a running core, or only pushes the view.
  std::function<asio::awaitable<void>(Engine&)> apply_rules_live;
  // The connection orb: on or off, under the operation lock.
  std::function<asio::awaitable<void>(Engine&, bool on)> switch_connection;
  // Restores the system proxy and stops a running core, under the operation lock.
  std::function<asio::awaitable<void>(Engine&)> stop_core_exclusive;
  // Starts an update check as a task of its own; dropped while one runs.
  std::function<void(Engine&, bool background)> start_update_check;
};

class ViewFeeds;

// build_view with `feeds`, apply_rules_live, switch_connection and
// stop_core_exclusive of the engine; the announcement and update hooks unset.
// `feeds` outlives the hooks.
CommandHooks engine_command_hooks(const ViewFeeds& feeds);

// The bodies by command name; the trial and install bodies come from their
// own parts through add_<x>_commands(CommandBodies&, ...) of their own.
void add_onboarding_commands(CommandBodies& b);
void add_consent_commands(CommandBodies& b);
void add_rule_commands(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks);
void add_connection_commands(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks);
void add_update_check_command(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks);
void add_subscription_commands(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks);

void add_site_commands(CommandBodies& b, platform::LogSink& log);
// read_announce, open_announce_url, open_contact, contact_qr, open_showcase;
// `os_description` names the system in a contact mail, read on the blocking pool.
void add_content_commands(CommandBodies& b, std::shared_ptr<const CommandHooks> hooks, platform::LogSink& log,
                          std::function<std::string()> os_description);

// Opens `url` when it is an openable https page (url_policy.hpp); a failing
// opener is logged under `label` and answered with the browser message.
CommandReply open_checked_url(AppPort& app, platform::LogSink& log, std::string_view label, std::string_view url);

// Every body of this folder.
CommandBodies standard_command_bodies(std::shared_ptr<const CommandHooks> hooks, platform::LogSink& log);

}  // namespace tovan::app
