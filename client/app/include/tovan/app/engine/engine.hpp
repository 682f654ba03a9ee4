#pragma once
// The engine: the one object that every command and background task shares.
// Its mutable state sits behind the state lock and is reached only inside
// `state.with(...)`; the operation lock serialises every step that starts,
// stops or reconfigures the core and is always taken first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tovan/app/controller/controller_client.hpp"
#include "tovan/app/engine/app_port.hpp"
#include "tovan/app/engine/log_queue.hpp"
#include "tovan/app/engine/states.hpp"
#include "tovan/app/engine/steps.hpp"
#include "tovan/app/helper/helper_client.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/app/store/persist.hpp"
#include "tovan/app/runtime/async_mutex.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/runtime/task_set.hpp"
#include "tovan/app/runtime/wake_signal.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/core/announcement_feed.hpp"
#include "tovan/core/history.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/monitor.hpp"
#include "tovan/core/report.hpp"
#include "tovan/core/selector.hpp"
#include "tovan/core/subscription.hpp"
#include "tovan/core/traffic.hpp"
#include "tovan/core/update.hpp"
#include "tovan/core/view.hpp"
#include "tovan/platform/autostart.hpp"
#include "tovan/platform/clock.hpp"
#include "tovan/platform/credential_store.hpp"
#include "tovan/platform/data_protection.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/platform/random.hpp"
#include "tovan/platform/sleeper.hpp"
#include "tovan/platform/system_proxy.hpp"

namespace tovan::app {

// Inside the engine time is one of these two; Unix seconds and milliseconds
// are made only where the view, a file or a peer needs them.
using Instant = platform::Clock::Monotonic;
using WallTime = platform::Clock::Wall;

// The present network as the engine sees it. Both calls block: run them on
// the blocking pool, never under the state lock.
class NetworkSource {
 public:
  virtual ~NetworkSource() = default;
  // The text that names the network the machine is on (history keys).
  virtual std::string network_fingerprint() = 0;
  virtual bool has_local_network() = 0;
};

// Everything outside the engine, each behind a narrow interface so that
// tests drive the engine with fakes in virtual time. `blocking` runs pipe
// calls, HTTP transfers and other blocking work (a thread pool in the
// program; queued and drained with the io_context in virtual-time tests).
struct EnginePorts {
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  platform::RandomSource& random;
  platform::LogSink& log;
  runtime::BlockingPool& blocking;
  AppPort& app;
  HelperClient& helper;
  ControllerFactory controllers;
  HttpClientFactory& http;
  LocalPorts& local_ports;
  platform::SystemProxy& system_proxy;
  platform::Autostart& autostart;
  NetworkSource& network;
  platform::CredentialStore& credentials;
  platform::DataProtection& data_protection;
};

// What the saved-ID rows need of a cached fetch; the node list is not kept.
struct SavedSummary {
  std::optional<UserInfo> info;
  std::int64_t server_now = 0;
  std::int64_t fetched_unix = 0;
  bool operator==(const SavedSummary&) const = default;
};

// The service ID last previewed, with its fetch, for the import to reuse.
struct Preview {
  std::string id;
  Fetched fetched;
  std::int64_t fetched_unix = 0;  // local clock
};

// Why the last attempt failed, and when.
struct LastError {
  ConnFailure kind = ConnFailure::NoLine;
  WallTime at{};
  bool operator==(const LastError&) const = default;
};

// A finder round in progress.
struct ProbeProgressState {
  bool initial = false;
  bool manual = false;
  std::uint32_t scan_done = 0;
  std::uint32_t scan_total = 0;
  std::uint32_t finalists_done = 0;
  std::uint32_t finalists_total = 0;
  std::uint64_t generation = 0;  // of the connection the round measures
};

struct ProbeOutcomeState {
  ProbeOutcomeKind kind = ProbeOutcomeKind::Incomplete;
  WallTime at{};
};

// The validated manifest whose installer is being fetched or is ready.
using PendingUpdate = update::Manifest;

// The system proxy guard of the supervisor pass; a stop or the user hands
// the proxy back. Its fields change only through the functions below.
struct ProxyGuardState {
  std::optional<Instant> checked_at;
  std::optional<Instant> reapplied_at;
  bool taken = false;

  // What to do about a proxy another program changed.
  enum class Act { Nothing, Reapply, GiveUp };

  // True when a check is due (at most once per `gap`).
  bool check_due(Instant now, std::chrono::seconds gap) {
    if (checked_at && now - *checked_at < gap) return false;
    checked_at = now;
    return true;
  }
  // Set again once; a second change within `give_up` of that is left alone.
  Act found_changed(Instant now, std::chrono::seconds give_up) {
    if (taken) return Act::Nothing;
    if (reapplied_at && now - *reapplied_at < give_up) {
      taken = true;
      return Act::GiveUp;
    }
    reapplied_at = now;
    return Act::Reapply;
  }
  void hand_back() {
    taken = false;
    reapplied_at.reset();
  }
  // The user restored the proxy: it is ours again, checked from `now`.
  void restored(Instant now) {
    hand_back();
    checked_at = now;
  }
};

// The content tasks' own state; what they fetch lives in the settings, the
// showcase icons only in memory. Its fields change only through the
// functions below.
struct ContentState {
  std::unordered_map<std::string, std::string> showcase_icons;  // by card id
  std::optional<Instant> contacts_at;

  // True when the contacts are due (at most once per `period`).
  bool contacts_due(Instant now, std::chrono::seconds period) {
    if (contacts_at && now - *contacts_at < period) return false;
    contacts_at = now;
    return true;
  }
  void make_contacts_due() { contacts_at.reset(); }
  void take_icons(std::unordered_map<std::string, std::string> icons) { showcase_icons = std::move(icons); }
};

// The line report task's: the probes' tally, its schedule on the service's
// clock, and the offset of that clock from ours. Its fields change only
// through the functions below (the tally also through the report feature's
// `record_probe`).
struct ReportState {
  ReportBook book;
  std::int64_t next_at = 0;
  std::int64_t followup_at = 0;
  std::int64_t clock_offset = 0;
  bool in_flight = false;

  // The tally to send now (a follow-up run when `follow_up`); a report is then in flight.
  ReportBook take_book(bool follow_up) {
    ReportBook out;
    out.entries = std::move(book.entries);
    book.entries.clear();
    out.need_more = follow_up;
    if (follow_up) book.need_more = false;
    in_flight = true;
    return out;
  }
  void sent() { in_flight = false; }
  void schedule(std::int64_t now, bool responded, std::uint16_t status, bool follow_up) {
    report_schedule(next_at, followup_at, now, responded, status, follow_up);
  }
  void ask_more() { book.need_more = true; }
  void forget_book() { book = ReportBook{}; }
  void set_clock_offset(std::int64_t offset) { clock_offset = offset; }
};

// The update tasks': the app update's phase and download, and whether a
// rules update runs. Its fields change only through the functions below.
struct UpdateState {
  bool rules_running = false;
  UpdatePhase phase = UpdatePhase::Idle;
  std::uint8_t percent = 0;  // download progress of the current installer, 0 to 100
  bool busy = false;
  std::optional<std::string> error;
  std::optional<PendingUpdate> pending;

  void move_to(UpdatePhase next, std::uint8_t progress) {
    phase = next;
    percent = progress;
  }
  void set_percent(std::uint8_t progress) { percent = progress; }
  void offer(const PendingUpdate& manifest) { pending = manifest; }
  void downloaded(bool ok) { phase = ok ? UpdatePhase::Ready : UpdatePhase::Failed; }
  void forget_pending() { pending.reset(); }
  // The installer is gone or bad: nothing is pending any more.
  void drop_pending() {
    pending.reset();
    phase = UpdatePhase::Idle;
  }
  void set_error(std::optional<std::string> kind) { error = std::move(kind); }
  // False when a check already runs.
  bool start_check() { return !std::exchange(busy, true); }
  void check_done() { busy = false; }
  void start_rules() { rules_running = true; }
  void rules_done() { rules_running = false; }
};

// The saved service IDs: the list, the chosen one, what their last fetches
// said, and the ID last previewed. Its fields change only through the
// functions below.
struct SavedIdsState {
  std::optional<std::uint64_t> active;
  std::vector<std::string> ids;
  bool unreadable = false;  // the credential store could not be read
  std::optional<Instant> retry_at;
  std::map<std::string, SavedSummary> summaries;  // by sha256_hex of the ID
  std::optional<Preview> preview;

  void take(std::vector<std::string> saved_ids, std::optional<std::uint64_t> chosen) {
    ids = std::move(saved_ids);
    active = chosen;
  }
  void choose(std::uint64_t index) { active = index; }
  // Removes the ID at `at` (in range), whose summary is under `key`; the
  // first ID becomes active when the active one went.
  void remove(std::size_t at, const std::string& key) {
    const bool was_active = active == at;
    summaries.erase(key);
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    if (was_active) {
      active = ids.empty() ? std::nullopt : std::optional<std::uint64_t>(0);
    } else if (active && *active > at) {
      active = *active - 1;
    }
  }
  void remember(const std::string& key, SavedSummary summary) { summaries[key] = std::move(summary); }
  void keep_preview(Preview fresh) { preview = std::move(fresh); }
  std::optional<Preview> take_preview() { return std::exchange(preview, std::nullopt); }

  // True when an unreadable store is due to be read again (at most once per `gap`).
  bool reread_due(Instant now, std::chrono::seconds gap) {
    if (!unreadable || (retry_at && now - *retry_at < gap)) return false;
    retry_at = now;
    return true;
  }
  void readable_again(std::vector<std::string> saved_ids, std::optional<std::uint64_t> chosen) {
    take(std::move(saved_ids), chosen);
    unreadable = false;
    retry_at.reset();
  }
};

// The active ID's node list and its refresh. Its fields change only through
// the functions below.
struct SubscriptionState {
  std::optional<Fetched> fetched;
  // The node file of `fetched`, built once as the list arrives and shared,
  // so a start takes it without building or copying it under the lock.
  std::shared_ptr<const std::string> node_file;
  std::optional<Instant> fetched_at;
  std::chrono::seconds refresh_interval{10800};
  std::optional<Instant> refresh_at;
  std::optional<Instant> refresh_later_at;
  bool refresh_running = false;
  std::uint32_t refresh_failures = 0;
  bool node_list_fresh = false;

  // Swaps: `list` and `file` come back holding the previous ones, for the
  // caller to free outside the lock.
  void take(std::optional<Fetched>& list, std::shared_ptr<const std::string>& file, Instant at,
            std::chrono::seconds interval) {
    refresh_interval = interval;
    fetched.swap(list);
    node_file.swap(file);
    fetched_at = at;
  }
  void forget() {
    fetched.reset();
    node_file.reset();
    fetched_at.reset();
    refresh_at.reset();
  }
  void set_list_fresh(bool fresh) { node_list_fresh = fresh; }

  void refresh_by(Instant at) { refresh_at = at; }
  // Soon at `at`, and once more at `later_at` (the service may add lines).
  void refresh_twice(Instant at, Instant later_at) {
    refresh_at = at;
    refresh_later_at = later_at;
  }
  // The second refresh becomes due at `now` once its time came and no other waits.
  void promote_later(Instant now) {
    if (refresh_later_at && now >= *refresh_later_at && !refresh_at) {
      refresh_at = now;
      refresh_later_at.reset();
    }
  }
  void cancel_refresh() { refresh_at.reset(); }
  // False when a refresh already runs.
  bool start_refresh() { return !std::exchange(refresh_running, true); }
  void refresh_done() { refresh_running = false; }
  // True at the third failure in a row.
  bool refresh_failed(Instant retry) {
    refresh_at = retry;
    return ++refresh_failures == 3;
  }
  void refresh_worked() { refresh_failures = 0; }
};

// The first wait before an automatic retry, and the longest it grows to.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{2000};
inline constexpr std::chrono::milliseconds kLongestRetryDelay{60000};

// The connection: what the user wants, where the flow is, the core that runs
// and why the last attempt failed. Its fields change only through the
// functions below; a new change of the connection becomes one of them.
struct ConnectionState {
  ConnState state = ConnState::Off;  // changed only through set_conn_state
  bool wanted_on = true;
  bool retries_halted = false;
  bool offline = false;
  std::optional<ConnectStage> stage;
  std::optional<LastError> last_error;
  std::optional<std::string> notice;
  std::chrono::milliseconds retry_backoff{kFirstRetryDelay};
  std::optional<Instant> retry_at;
  std::vector<std::uint64_t> core_deaths;  // monotonic_ms
  std::optional<Instant> connected_since;
  std::uint64_t generation = 0;  // of the running core; a new start or a death moves it on
  ControllerClientPtr controller;
  std::optional<CoreOptions> running;

  // False when the state already was `next`.
  bool move_to(ConnState next) {
    if (state == next) return false;
    state = next;
    return true;
  }
  void enter_stage(ConnectStage next) { stage = next; }
  void leave_stage() { stage.reset(); }

  // A started core; the generation moves on so that no answer about the
  // previous core is taken for this one.
  void take_core(ControllerClientPtr started, CoreOptions options) {
    controller = std::move(started);
    running = std::move(options);
    ++generation;
  }
  // The core was found dead: forget it.
  void forget_core() {
    controller.reset();
    running.reset();
    ++generation;
  }
  // A stop: the controller is handed to the caller to stop the core with;
  // what it ran is forgotten once it has stopped (`core_stopped`).
  ControllerClientPtr release_core() {
    ++generation;
    return std::exchange(controller, nullptr);
  }
  void core_stopped() {
    running.reset();
    stage.reset();
  }

  void fail(ConnFailure kind, WallTime at) {
    last_error = LastError{kind, at};
    stage.reset();
  }
  void mark_connected(Instant now) {
    retry_backoff = kFirstRetryDelay;
    retry_at.reset();
    stage.reset();
    last_error.reset();
    offline = false;
    if (state != ConnState::Connected) connected_since = now;
  }
  // The next automatic retry after `backoff`, which then doubles.
  void mark_retry(bool online, WallTime wall_now, Instant now) {
    offline = !online;
    if (!online)
      last_error = LastError{ConnFailure::Offline, wall_now};
    else if (!last_error)
      last_error = LastError{ConnFailure::NoLine, wall_now};
    retry_at = now + retry_backoff;
    retry_backoff = std::min(retry_backoff * 2, kLongestRetryDelay);
  }
  // A waiting retry runs at `now` with the first back-off (a resume).
  void retry_soon(Instant now) {
    if (state != ConnState::Retrying) return;
    retry_at = now;
    retry_backoff = kFirstRetryDelay;
  }
  void cancel_retry() { retry_at.reset(); }
  void reset_backoff() { retry_backoff = kFirstRetryDelay; }

  // Counts a core death; true when deaths came too fast and retries halt.
  bool count_death(std::uint64_t now_ms) { return restart_window(core_deaths, now_ms); }
  void halt_retries() {
    retries_halted = true;
    stage.reset();
  }
  // A connection that held for `calm` forgets the deaths before it.
  void forget_deaths_after(Instant now, std::chrono::milliseconds calm) {
    if (connected_since && now - *connected_since >= calm) core_deaths.clear();
  }

  // The user's switch.
  void want(bool on) {
    wanted_on = on;
    last_error.reset();
    retries_halted = false;
    if (on) core_deaths.clear();
  }
  // The user's retry after the retries halted.
  void retry_by_user() {
    retries_halted = false;
    wanted_on = true;
    core_deaths.clear();
    retry_backoff = kFirstRetryDelay;
  }
  // A newly chosen service ID is to be connected.
  void want_on() { wanted_on = true; }
  // The service refused the ID: stay off and say why.
  void refuse_id(std::string text) {
    notice = std::move(text);
    wanted_on = false;
  }

  void show_notice(std::string text) { notice = std::move(text); }
  void clear_notice() { notice.reset(); }
  void clear_notice_if(std::string_view text) {
    if (notice == text) notice.reset();
  }
};

// The lines of the running core and how they fare: the selector and
// monitor, the history, the traffic check, the network they are judged on.
// Its fields change only through the functions below (the selector, monitor
// and history through their own).
struct LineState {
  using Groups = std::unordered_map<std::string, std::string>;
  using Endpoints = std::unordered_map<std::string, std::pair<std::string, std::uint16_t>>;

  Selector selector;
  Monitor monitor;
  History history;
  Instant history_saved_at{};
  ConnTracker conn_tracker;
  bool traffic_stalled = false;
  std::optional<Instant> traffic_at;
  Instant traffic_checked_at{};
  std::string network_fingerprint;
  std::vector<std::string> names;
  Groups proxy_groups;
  Endpoints proxy_endpoints;
  bool current_gone = false;

  // A new node list. What the old lines measured is kept only for the lines
  // still listed; a line in use that is gone is marked (`take_current_gone`).
  // The old tables are swapped into the arguments, to be freed after the lock.
  void take_nodes(std::vector<std::string>& fresh_names, Groups& groups, Endpoints& endpoints) {
    selector.retain_samples(fresh_names);
    monitor.retain_probe_rings(fresh_names);
    proxy_groups.swap(groups);
    proxy_endpoints.swap(endpoints);
    const auto& current = selector.current();
    if (current && std::find(fresh_names.begin(), fresh_names.end(), *current) == fresh_names.end())
      current_gone = true;
    names.swap(fresh_names);
  }
  void forget_nodes() {
    names.clear();
    proxy_endpoints.clear();
  }
  bool take_current_gone() { return std::exchange(current_gone, false); }

  void forget_conn_counts() { reset_conn_tracker(conn_tracker); }
  void forget_traffic() {
    forget_conn_counts();
    traffic_at.reset();
    traffic_stalled = false;
  }
  void forget_measures() {
    selector.reset_selector();
    monitor.reset_monitor();
    forget_traffic();
  }
  void start_traffic_check(Instant now) { traffic_checked_at = now; }
  TrafficVerdict judge_traffic(const Snapshot& snapshot, Instant now) {
    const TrafficVerdict v = check_traffic(conn_tracker, snapshot);
    if (v == TrafficVerdict::Flowing) traffic_at = now;
    traffic_stalled = v == TrafficVerdict::Stalled;
    return v;
  }

  void move_to_network(std::string fingerprint) { network_fingerprint = std::move(fingerprint); }
  void record_probe(const std::string& line, std::optional<std::uint32_t> delay, std::int64_t now_s, int local_hour) {
    record_history(history, network_fingerprint, line, delay.has_value(), delay.value_or(0), now_s, local_hour);
  }
  // True when the history is due to be saved (at most once per `gap`): it is
  // pruned for it and counts as saved from `now`.
  bool prune_for_save(Instant now, std::int64_t now_s, std::chrono::seconds gap) {
    if (now - history_saved_at < gap) return false;
    prune_history(history, now_s);
    history_saved_at = now;
    return true;
  }
};

// The finder's rounds and the line watchdog: when each last ran, the round
// in progress and how the last one ended. Its fields change only through
// the functions below.
struct FinderState {
  bool watchdog_running = false;
  Instant last_probe_at{};
  Instant last_recheck_at{};
  std::optional<WallTime> tested_at;  // the last measure of the line in use
  std::optional<ProbeProgressState> progress;
  std::optional<ProbeOutcomeState> outcome;
  bool switched_in_round = false;
  bool finalist_running = false;
  Instant finalist_at{};

  void begin_round(const ProbeProgressState& round) {
    switched_in_round = false;
    progress = round;
  }
  void count_probe(bool scan) {
    if (progress) ++(scan ? progress->scan_done : progress->finalists_done);
  }
  void expect_finalists(std::uint32_t total) {
    if (progress) progress->finalists_total = total;
  }
  // Drops the round's progress unless a newer round owns it by now.
  void end_progress(std::uint64_t generation) {
    if (progress && progress->generation == generation) progress.reset();
  }
  void drop_progress() { progress.reset(); }
  void switched() { switched_in_round = true; }
  void end_with(ProbeOutcomeKind kind, WallTime at) { outcome = ProbeOutcomeState{kind, at}; }

  void start_watchdog(Instant now, bool recheck) {
    watchdog_running = true;
    last_probe_at = now;
    if (recheck) last_recheck_at = now;
  }
  void watchdog_done() { watchdog_running = false; }
  void start_finalists(Instant now) {
    finalist_running = true;
    finalist_at = now;
  }
  void finalists_done() { finalist_running = false; }

  void measured(WallTime at) { tested_at = at; }
  void probed(WallTime at, Instant now) {
    tested_at = at;
    last_probe_at = now;
  }
  // A new connection: its first checks come a full gap from now.
  void connected(Instant now) {
    last_probe_at = now;
    last_recheck_at = now;
  }
  void forget_measured() { tested_at.reset(); }
  // A stop: no round, outcome or measure of the old core is shown.
  void forget_rounds() {
    progress.reset();
    outcome.reset();
    tested_at.reset();
  }
};

struct EngineState {
  SavedIdsState saved;
  SubscriptionState subscription;
  ConnectionState connection;
  HelperState helper = HelperState::Ready;  // set only by set_helper_state
  LineState lines;
  FinderState finder;
  ProxyGuardState proxy_guard;
  ContentState content;
  ReportState report;
  UpdateState update;

  Persist settings;
};

using AnnounceSchedule = announcements::AnnouncementSchedule;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(EnginePorts ports, asio::any_io_executor executor, std::unique_ptr<StateStore> store,
         std::filesystem::path resource_dir, std::shared_ptr<HttpClient> http_client, EngineState initial,
         EngineSteps steps = {})
      : ports(ports),
        executor(std::move(executor)),
        store(std::move(store)),
        resource_dir(std::move(resource_dir)),
        http_client(std::move(http_client)),
        state(std::move(initial)),
        steps(std::move(steps)) {}

  EnginePorts ports;
  asio::any_io_executor executor;  // where the engine's tasks run
  std::unique_ptr<StateStore> store;
  std::filesystem::path resource_dir;
  std::shared_ptr<HttpClient> http_client;
  runtime::Guarded<EngineState> state;
  runtime::AsyncMutex op_lock;
  std::mutex announce_mu;
  AnnounceSchedule announce_schedule;  // behind announce_mu
  runtime::WakeSignal announce_wake;
  std::atomic<bool> announce_fetch_in_flight{false};
  std::atomic<bool> was_connected{false};
  LogQueue state_log;  // the connection and helper state changes, in order
  // The features this engine reaches, given where it is put together.
  EngineSteps steps;
  // Its tasks and commands, which the program stops at its end; shared,
  // as a task's end is told to the set after the engine may be gone.
  std::shared_ptr<runtime::TaskSet> tasks = std::make_shared<runtime::TaskSet>();

  // The folder of state.json, which also holds history.json and the caches.
  std::filesystem::path data_folder() const { return store->folder(); }
  // What the helper requests need: the client, the pool, the clocks; the
  // program's end abandons a call in flight.
  HelperLink helper_link() const {
    return HelperLink{ports.helper, ports.blocking, ports.clock, ports.sleeper, ports.log, tasks->stop_token()};
  }
};

// Loads everything that outlives a restart and builds the engine. Blocking
// file and credential reads; never fails towards its caller (an HTTP client
// that cannot be built is a crash, "http client").
std::shared_ptr<Engine> build_engine(const EnginePorts& ports, asio::any_io_executor executor,
                                     const std::filesystem::path& data_folder,
                                     const std::filesystem::path& resource_dir, EngineSteps steps = {});

// Replaces the notice only when the state lock is free at once.
void set_pending_notice(Engine& e, std::string text);

// The engine's clocks.
std::int64_t unix_now_secs(const platform::Clock& clock);
// A wall time as Unix seconds or milliseconds, for the view and the files;
// a time before 1970 reads as 0.
std::int64_t unix_secs(WallTime t);
std::int64_t unix_millis(WallTime t);
std::int64_t server_now_secs(const EngineState& s, const platform::Clock& clock);
// The monotonic clock in milliseconds since its epoch.
std::uint64_t monotonic_ms(const platform::Clock& clock);
std::optional<std::uint64_t> duration_millis(const std::optional<Instant>& since, const platform::Clock& clock);

// The engine's two log shapes: "label" or "label N"; "label: text".
void log_info(Engine& e, std::string_view label, std::optional<std::int64_t> number = std::nullopt);
void log_error(Engine& e, std::string_view label, std::string_view text);

// The chosen service ID; nothing when none is chosen or the index is stale.
std::optional<std::string> active_service_id(const EngineState& s);
// sha256 of the active ID + ":" + network fingerprint, when an ID is active.
std::optional<std::string> last_working_key(const EngineState& s);
std::optional<std::string> last_working_line(const EngineState& s);

// The lines a finder round probes, in order.
std::vector<std::string> candidate_order(const EngineState& s, const std::optional<std::string>& first,
                                         const std::optional<std::string>& second, int local_hour);
void refresh_reliable_set(EngineState& s, int local_hour);

// Starts `task` detached on the engine's executor, one of `e.tasks`, holding
// the engine alive until it ends. It is a task boundary (`run_task`): an
// exception escaping it is a panic reported under `name`.
void spawn_task(Engine& e, std::string_view name, std::function<asio::awaitable<void>(std::shared_ptr<Engine>)> task);

// The supervisor's task starters; each returns at once.
void spawn_line_watchdog(Engine& e, bool recheck);
void spawn_optimise_task(Engine& e, FinderMode mode);
void spawn_finalist_round(Engine& e, bool wide);
void spawn_rules_update(Engine& e);

}  // namespace tovan::app
