/*
 * Checks the update sources in priority order, downloads and verifies an offered installer, and
 * schedules these checks in the background. update_task marks the check as running, collects its
 * input under the state lock and sets the final phase; check_and_download_update tries one source
 * after another until one decides. Each source goes through signed manifest, version decision,
 * resumable download to a partial file, and a check before the rename to the final name. Network
 * and file work runs in blocking jobs, while shared state is touched only under the lock.
 * Signatures, not the transport, decide whether a download is accepted.
 */
#include "tovan/app/update/update_task.hpp"

#include <array>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/update/progress_ticker.hpp"
#include "tovan/app/update/rules_update.hpp"
#include "tovan/core/utf8.hpp"
#include "tovan/core/version.hpp"
#include "tovan/platform/atomic_file.hpp"

namespace tovan::app {

namespace fs = std::filesystem;

namespace {

// Pauses before the second, third and fourth attempt of a fetch.
constexpr std::array<std::chrono::seconds, 3> kRetryPauses{std::chrono::seconds(2), std::chrono::seconds(8),
                                                           std::chrono::seconds(30)};

UpdateFailureKind integrity(UpdateError::Kind kind) { return update_failure::Integrity{UpdateError{kind, {}}}; }

bool is_network(const UpdateFailureKind& k) { return std::holds_alternative<update_failure::Network>(k); }

// The kind words one check keeps: the first one of the manifest stage stays;
// at the download stage "network" gives way to a later kind.
struct CheckRecord {
  std::optional<std::string> kind;
  bool network_download = false;

  // Only the first manifest failure is kept, so with several sources the one tried first gives the
  // reported word.
  void first(const UpdateFailureKind& k) {
    if (!kind) kind = std::string(short_word(k));
  }
  void download(const UpdateFailureKind& k) {
    // If one source failed with "network" and the next delivers an installer with a bad signature,
    // the integrity word replaces "network". An earlier integrity word stays.
    if (!kind || *kind == "network") kind = std::string(short_word(k));
    if (is_network(k)) network_download = true;
  }
};

// The caller takes seq under the state lock together with the record, so that the store can tell
// which of two writes is newer.
asio::awaitable<void> save_copy(Engine& e, std::uint64_t seq, Persist record) {
  StateStore& store = *e.store;
  auto copy = std::make_shared<Persist>(std::move(record));
  // No frame of its own: GCC 12 mistakes an inlined frame's delete for a mismatch.
  return runtime::run_blocking(e.ports.blocking, [&store, seq, copy] { save_state(store, seq, *copy); });
}

// download_capped, tried again after network failures.
asio::awaitable<tl::expected<std::string, UpdateFailureKind>> fetch_retrying(Engine& e, UpdateClient client,
                                                                             std::string url, std::size_t cap) {
  // Four attempts at most: attempts 0, 1 and 2 are followed by pauses of 2, 8 and 30 seconds, and
  // a failure of attempt 3 is returned. Other failures return at once, as trying again would fetch
  // the same bad content.
  for (std::size_t attempt = 0;; ++attempt) {
    // Each attempt gets its own copies, so the job depends on nothing in this frame.
    auto job = [client, url, cap] { return download_capped(client, url, cap); };
    auto fetching = runtime::run_blocking(e.ports.blocking, std::move(job));
    auto got = co_await std::move(fetching);
    if (got || !is_network(got.error()) || attempt == kRetryPauses.size()) co_return got;
    co_await e.ports.sleeper.sleep(kRetryPauses[attempt]);
  }
}

asio::awaitable<tl::expected<std::string, UpdateFailureKind>> fetch_signature(Engine& e, UpdateClient client,
                                                                              std::string url) {
  auto sig = co_await fetch_retrying(e, std::move(client), std::move(url), kSignatureCap);
  // The text is checked before it reaches the signature parser. This failure isn't retried, since
  // the transfer itself succeeded.
  if (sig && !utf8::valid(*sig)) co_return tl::unexpected(integrity(UpdateError::Kind::BadSignature));
  co_return sig;
}

// Fetches the manifest and its signature and returns only what validate_manifest accepted. The raw
// body is not used for anything else.
asio::awaitable<tl::expected<update::Manifest, UpdateFailureKind>> fetch_manifest(Engine& e,
                                                                                   const UpdateClient& client,
                                                                                   const TrustedKey& key) {
  const std::string url = update::manifest_url(client.source, update::kChannel);
  auto body = co_await fetch_retrying(e, client, url, kManifestCap);
  if (!body) co_return tl::unexpected(body.error());
  auto fetching_sig = fetch_signature(e, client, url + ".minisig");
  auto sig = co_await std::move(fetching_sig);
  if (!sig) co_return tl::unexpected(sig.error());
  auto manifest = update::validate_manifest(key, *body, *sig);
  if (!manifest) co_return tl::unexpected(update_failure::Integrity{manifest.error()});
  co_return std::move(*manifest);
}

// Stores the whole percent when the state lock is free; never waits.
void note_percent(Engine& e, unsigned percent) {
  const auto value = static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
  // This is called from the download job, which must not stall on the lock. A skipped value does
  // no harm, because the next percent replaces it.
  e.state.try_with([value](EngineState& s) { s.update.set_percent(value); });
}

struct InstallerPaths {
  fs::path installer;
  fs::path signature;
  fs::path partial;
};

// All three files share one folder, so putting the partial file in place is a rename within one
// file system.
InstallerPaths installer_paths(const fs::path& dir, const update::Installer& in) {
  return {dir / in.name, dir / in.sig, dir / (in.name + std::string(kPartialExtension))};
}

// Checks the complete partial file and puts it and its signature in place.
tl::expected<void, UpdateFailureKind> settle_installer(Engine& e, const TrustedKey& key,
                                                       const update::Manifest& manifest, const InstallerPaths& at,
                                                       const std::string& signature) {
  // The default value means success, so both branches below must assign it before it is read.
  tl::expected<void, UpdateError> checked;
  {  // closed again before the file is renamed or removed
    auto file = platform::open_for_reading(at.partial);
    if (file) {
      checked = verify_installer_bytes(key, manifest, *file, signature);
    } else {
      checked = tl::unexpected(UpdateError{UpdateError::Kind::Size, {}});
    }
  }
  std::error_code ec;
  if (!checked) {
    log_error(e, "update download", fmt::format("verification failed: {}", update::update_error_text(checked.error())));
    // A complete file that fails its check is removed, otherwise the next download would find it
    // again under the same name.
    fs::remove(at.partial, ec);
    return tl::unexpected(update_failure::Integrity{checked.error()});
  }
  // The signature is written before the rename, so an installer under its final name already has
  // its signature beside it.
  if (!platform::atomic_write(at.signature, signature)) return tl::unexpected(update_failure::Disk{});
  fs::rename(at.partial, at.installer, ec);
  if (ec) return tl::unexpected(update_failure::Disk{});
  // The stand-in starts the installer as a program of its own.
  fs::permissions(at.installer, fs::perms::owner_exec, fs::perm_options::add, ec);
  return {};
}

asio::awaitable<tl::expected<void, UpdateFailureKind>> download_installer(Engine& e, const fs::path& dir,
                                                                          const TrustedKey& key,
                                                                          const UpdateClient& client,
                                                                          const update::Manifest& manifest) {
  auto make_dir = [dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return !ec;
  };
  auto making = runtime::run_blocking(e.ports.blocking, std::move(make_dir));
  const bool made = co_await std::move(making);
  if (!made) co_return tl::unexpected(update_failure::Disk{});
  const InstallerPaths at = installer_paths(dir, manifest.installer);

  // An installer left by an earlier check is accepted only after full verification against the
  // current manifest. If it passes, nothing is downloaded.
  auto look = [&key, &manifest, at] {
    return verify_installer_file(key, manifest, at.installer, at.signature).has_value();
  };
  auto looking = runtime::run_blocking(e.ports.blocking, std::move(look));
  const bool present = co_await std::move(looking);
  if (present) {
    note_percent(e, 100);
    co_return tl::expected<void, UpdateFailureKind>{};
  }

  // The small signature comes first, so a source without a usable one costs no large download.
  auto signature = co_await fetch_signature(
      e, client, update::installer_url(client.source, manifest.version, manifest.installer.sig));
  if (!signature) co_return tl::unexpected(signature.error());

  const std::string url = update::installer_url(client.source, manifest.version, manifest.installer.name);
  const std::uint64_t size = manifest.installer.size;
  Engine* engine = &e;
  for (std::size_t retry = 0;; ++retry) {
    // The stop token lets a shutdown end the transfer at the next head or chunk. Without it the
    // blocking job would run on until the file was complete.
    auto attempt = [engine, client, url, at, size, stop = e.tasks->stop_token()] {
      // Progress is held at 99 while bytes arrive; 100 is shown only after the file has been
      // verified and moved into place.
      return download_installer_attempt(
          client, url, at.partial, size, [engine](unsigned p) { note_percent(*engine, p > 99 ? 99 : p); }, stop);
    };
    auto downloading = runtime::run_blocking(e.ports.blocking, std::move(attempt));
    auto got = co_await std::move(downloading);
    if (got) break;
    // The partial file stays in place over a network failure, so the next attempt asks only for
    // the missing rest.
    if (is_network(got.error()) && retry < kRetryPauses.size()) {
      log_error(e, "update download", fmt::format("network, retry {} of 3", retry + 1));
      co_await e.ports.sleeper.sleep(kRetryPauses[retry]);
      continue;
    }
    // A partial file with wrong content can't be completed by resuming, so it goes. After network
    // or disk failures it is kept for a later check.
    if (std::holds_alternative<update_failure::Integrity>(got.error())) {
      std::error_code ec;
      fs::remove(at.partial, ec);
    }
    co_return tl::unexpected(got.error());
  }

  // The key and the manifest are captured by reference; they live in callers' frames that stay
  // suspended until this job ends.
  auto settle = [engine, &key, &manifest, at, sig = *signature] {
    return settle_installer(*engine, key, manifest, at, sig);
  };
  auto settling = runtime::run_blocking(e.ports.blocking, std::move(settle));
  auto settled = co_await std::move(settling);
  if (settled) note_percent(e, 100);
  co_return settled;
}

void log_failure(Engine& e, UpdateStep step, const update::UpdateSource& source, const UpdateFailureKind& kind) {
  e.ports.log.write(platform::kLevelError, update_failure_text(step, source.label, kind));
}

// One source: its phase when it decides the check, none when the next
// source is to be tried.
asio::awaitable<std::optional<UpdatePhase>> check_source(Engine& e, const UpdateSettings& settings,
                                                         const UpdateCheckInput& input, const TrustedKey& key,
                                                         const update::UpdateSource& source, CheckRecord& record) {
  // Only the service's own mirror goes through the core; the code host never does.
  const bool direct = input.direct && source.priority == 0;
  auto client = update_http_client(e.ports.http, source,
                                   update_http_options(direct ? std::optional(input.port) : std::nullopt));
  if (!client) co_return std::nullopt;

  // A failed manifest is logged and recorded but doesn't end the check, as the next source may
  // still answer.
  auto manifest = co_await fetch_manifest(e, *client, key);
  if (!manifest) {
    log_failure(e, UpdateStep::Check, source, manifest.error());
    record.first(manifest.error());
    co_return std::nullopt;
  }

  const update::Version own = *update::parse_version(kAppVersion);
  std::optional<update::Version> highest;
  if (input.highest_seen) highest = update::parse_version(*input.highest_seen);
  const auto decision = update::update_decision(*manifest, own, highest, update::kChannel,
                                                update::rollout_bucket(input.install_id));
  // The new highest version is worked out from the value stored now, not from the copy in the
  // input, because other work may have changed it during the fetch. The decision above still uses
  // the input's value.
  auto seen = co_await e.state.with([&](EngineState& s) {
    std::optional<update::Version> stored;
    if (s.settings.update_highest_seen) stored = update::parse_version(*s.settings.update_highest_seen);
    s.settings.update_highest_seen = update::format_version(update::highest_seen_version(*manifest, stored));
    return std::pair{e.store->take_seq(), s.settings};
  });
  co_await save_copy(e, seen.first, std::move(seen.second));

  // A verified manifest that offers nothing settles the check, so lower-priority sources are not
  // asked.
  if (decision == update::UpdateDecision::ManualOnly) co_return UpdatePhase::Manual;
  if (decision != update::UpdateDecision::Offer) co_return UpdatePhase::Latest;

  co_await e.state.with([&](EngineState& s) { s.update.offer(*manifest); });
  // The phase must be Downloading before the ticker starts, since the ticker ends as soon as it
  // sees any other phase.
  co_await set_update_state(e, UpdatePhase::Downloading, 0);
  if (e.steps.updates) e.steps.updates->spawn_progress_ticker(e);

  auto got = co_await download_installer(e, *settings.updates_dir, key, *client, *manifest);
  // The download's result is noted before anything else, for success and failure alike.
  co_await e.state.with([&](EngineState& s) { s.update.downloaded(got.has_value()); });
  if (got) co_return UpdatePhase::Ready;

  log_failure(e, UpdateStep::Download, source, got.error());
  record.download(got.error());
  // The offer is withdrawn before the next source is tried, so a failed download leaves no pending
  // update behind.
  co_await e.state.with([](EngineState& s) { s.update.forget_pending(); });
  co_return std::nullopt;
}

// The partial file's side of one attempt.
class PartialSink final : public HttpBodySink {
 public:
  PartialSink(const fs::path& partial, std::uint64_t offset, std::uint64_t size,
              const std::function<void(unsigned)>& progress, std::stop_token stop)
      : partial_(partial), offset_(offset), size_(size), progress_(progress), stop_(std::move(stop)) {}

  bool on_head(const HttpResponseHead& head) override {
    // A requested stop ends the transfer without recording a failure; finish() then reports it as
    // a network failure.
    if (stop_.stop_requested()) return false;
    std::optional<std::string> range;
    // A value with unprintable bytes is treated as if the header were absent.
    for (const auto& [k, v] : head.headers) {
      if (iequals(k, "content-range") && visible(v)) range = v;
    }
    {
      // Append mode creates a missing file and leaves an existing one unchanged. resize_file below
      // needs the file to exist.
      std::ofstream touch(partial_, std::ios::binary | std::ios::app);
      if (!touch) return fail(update_failure::Disk{});
    }
    const auto answer = update::check_range_response(head.status, range, offset_, size_);
    if (answer == update::RangeAnswer::Fail) return fail(update_failure::Network{});
    // With 400 bytes on disk, an answer that continues the file keeps them and writing goes on at
    // 400. An answer with the whole body sets this to 0, and the resize then drops the old bytes.
    written_ = answer == update::RangeAnswer::Append ? offset_ : 0;
    std::error_code ec;
    fs::resize_file(partial_, written_, ec);
    if (ec) return fail(update_failure::Disk{});
    out_.open(partial_, std::ios::binary | std::ios::app);
    if (!out_) return fail(update_failure::Disk{});
    return true;
  }

  bool on_chunk(std::string_view chunk) override {
    if (stop_.stop_requested()) return false;
    // written_ never exceeds size_, so the subtraction can't wrap. A body longer than the manifest
    // says is an integrity failure, caught before the excess is written.
    if (chunk.size() > size_ - written_) return fail(integrity(UpdateError::Kind::Size));
    out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out_) return fail(update_failure::Disk{});
    written_ += chunk.size();
    // The percentage is rounded down: 259 of 1000 bytes give 25. The divisor of 1 only guards
    // against an announced size of zero.
    const unsigned percent = static_cast<unsigned>(written_ * 100 / (size_ == 0 ? 1 : size_));
    // Chunks are far more frequent than percent steps, so the callback runs only when the whole
    // number changes.
    if (percent != last_percent_) {
      last_percent_ = percent;
      progress_(percent);
    }
    return true;
  }

  // The attempt's outcome once the transfer has ended.
  tl::expected<void, UpdateFailureKind> finish(bool transfer_ok) {
    // A recorded failure outranks the transfer result, since it is the reason the transfer was
    // stopped.
    if (failure_) return tl::unexpected(*failure_);
    // A short file counts as a network failure, which makes the caller retry and resume it.
    if (!transfer_ok || !out_.is_open() || written_ != size_) return tl::unexpected(update_failure::Network{});
    out_.close();
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    if (out_.fail()) return tl::unexpected(update_failure::Disk{});
    return {};
  }

 private:
  // Compares ASCII letters without regard to case or locale; the second argument must already be
  // in lower case.
  static bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  }
  // Accepts printable ASCII and tabs only.
  static bool visible(std::string_view v) {
    for (unsigned char c : v) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
  }
  // Returns false so that a sink callback can record the reason and stop the transfer in one
  // statement.
  bool fail(UpdateFailureKind kind) {
    failure_ = std::move(kind);
    return false;
  }

  const fs::path& partial_;
  std::uint64_t offset_;
  std::uint64_t size_;
  const std::function<void(unsigned)>& progress_;
  std::stop_token stop_;
  std::ofstream out_;
  // Bytes in the partial file, counting those kept from an earlier attempt.
  std::uint64_t written_ = 0;
  unsigned last_percent_ = 0;
  std::optional<UpdateFailureKind> failure_;
};

}  // namespace

tl::expected<void, UpdateFailureKind> download_installer_attempt(const UpdateClient& client, const std::string& url,
                                                                 const fs::path& partial, std::uint64_t size,
                                                                 const std::function<void(unsigned)>& progress,
                                                                 std::stop_token stop) {
  std::error_code ec;
  std::uint64_t offset = 0;
  // Only a file shorter than the expected size is resumed. For a size of 1000, a 400-byte file
  // gives "bytes=400-", while a missing, unreadable, complete or longer file gives offset 0 and a
  // plain request.
  if (const auto length = fs::file_size(partial, ec); !ec && length < size) offset = length;
  HttpRequest req;
  req.url = url;
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  PartialSink sink(partial, offset, size, progress, std::move(stop));
  auto result = update_send(client, std::move(req), sink);
  // The transfer counts as good only if it ran to its end; one that the sink stopped does not.
  return sink.finish(result.has_value() && !result->stopped);
}

// Returns the phase to show at the end. Off means no key could be loaded, so nothing can be
// verified and no source is contacted.
asio::awaitable<UpdatePhase> check_and_download_update(Engine& e, const UpdateSettings& settings,
                                                       UpdateCheckInput input) {
  const TrustedKey key = update::load_trusted_key(settings.key_text);
  if (!key) co_return UpdatePhase::Off;
  if (!settings.updates_dir) co_return UpdatePhase::Failed;
  co_await set_update_state(e, UpdatePhase::Checking, 0);

  const auto sources = update::enabled_sources_by_priority(
      update::update_sources(settings.mirror_base, settings.repository_path));
  // The error of the previous check is cleared before the first source, so only failures from this
  // run can be reported.
  co_await e.state.with([](EngineState& s) { s.update.set_error(std::nullopt); });
  CheckRecord record;
  for (const auto& source : sources) {
    auto decided = co_await check_source(e, settings, input, key, source, record);
    if (decided) co_return *decided;
  }
  co_await e.state.with([&](EngineState& s) { s.update.set_error(record.kind); });
  // Interrupted requires a network failure during a download and no other kind recorded. If one
  // source's manifest had a bad signature and another's download broke off, the kind isn't
  // "network" and the result is Failed.
  co_return record.network_download && record.kind == "network" ? UpdatePhase::Interrupted : UpdatePhase::Failed;
}

// The shared engine pointer and settings keep both alive in this frame across every suspension.
asio::awaitable<void> update_task(std::shared_ptr<Engine> e, UpdateSettingsPtr settings, bool background) {
  struct Start {
    bool go = false;
    std::optional<std::pair<std::uint64_t, Persist>> save;
    UpdateCheckInput input;
  };
  Start start = co_await e->state.with([&](EngineState& s) {
    Start out;
    // A second check that finds one already running stops here and leaves the state as it was.
    if (!s.update.start_check()) return out;
    out.go = true;
    // The install id is created once and then stored, so the rollout bucket computed from it stays
    // the same from one check to the next.
    if (!s.settings.install_id) {
      s.settings.install_id = random_hex_id(16, e->ports.random);
      out.save.emplace(e->store->take_seq(), s.settings);
    }
    out.input.install_id = s.settings.install_id.value_or("");
    out.input.highest_seen = s.settings.update_highest_seen;
    // The direct port is used only while a controller and a running configuration exist; otherwise
    // the request goes out without it.
    if (s.connection.controller && s.connection.running && s.connection.running->direct_port) {
      out.input.direct = true;
      out.input.port = *s.connection.running->direct_port;
    }
    return out;
  });
  if (!start.go) co_return;
  // The guard comes after the test above, so a refused start can't clear the running mark of the
  // check that owns it.
  BusyGuard busy(*e, [](EngineState& s) { s.update.check_done(); });
  if (start.save) co_await save_copy(*e, start.save->first, std::move(start.save->second));

  UpdatePhase phase = co_await check_and_download_update(*e, *settings, std::move(start.input));
  // The running mark is cleared before the final phase is published, so whoever reacts to that
  // phase can start a new check at once.
  co_await busy.release();
  const std::uint8_t percent = phase == UpdatePhase::Ready ? 100 : 0;
  // A background check shows neither its failure nor the absence of an update.
  if (background && (phase == UpdatePhase::Latest || phase == UpdatePhase::Failed || phase == UpdatePhase::Interrupted))
    phase = UpdatePhase::Idle;
  log_info(*e, background ? "update_bg" : "update_check", percent);
  co_await set_update_state(*e, phase, percent);
}

void start_update_task(Engine& e, UpdateSettingsPtr settings, bool background) {
  // The task may outlive this call, so the lambda owns its share of the settings.
  spawn_task(e, "update check", [settings = std::move(settings), background](std::shared_ptr<Engine> self) {
    return update_task(std::move(self), settings, background);
  });
}

asio::awaitable<void> update_scheduler(std::shared_ptr<Engine> e, UpdateSettingsPtr settings) {
  co_await e->ports.sleeper.sleep(kFirstUpdateCheck);
  for (;;) {
    // Once an installer is ready and waiting, further checks are skipped, so a background run
    // can't replace the Ready phase.
    const bool ready = co_await e->state.with([](EngineState& s) { return s.update.phase == UpdatePhase::Ready; });
    if (!ready) {
      if (e->steps.content) e->steps.content->request_announcements_fetch(*e, std::chrono::seconds(0));
      // The check is spawned, not awaited, so the interval runs from its start. If an earlier
      // check is still busy, start_check turns the new one away.
      start_update_task(*e, settings, true);
    }
    co_await e->ports.sleeper.sleep(kUpdateInterval);
  }
}

void spawn_update_scheduler(Engine& e, UpdateSettingsPtr settings) {
  spawn_task(e, "update scheduler", [settings = std::move(settings)](std::shared_ptr<Engine> self) {
    return update_scheduler(std::move(self), settings);
  });
}

void UpdateTasks::start_update_check(Engine& e, bool background) { start_update_task(e, settings_, background); }

void UpdateTasks::spawn_progress_ticker(Engine& e) { spawn_update_progress_ticker(e); }

// The app:: prefix is needed: inside the class the bare name would find this member again and
// recurse.
asio::awaitable<void> UpdateTasks::rules_update_task(Engine& e) { return app::rules_update_task(e); }

// Runs only when an updates folder is known. The wall clock is passed in because file ages are
// measured against it.
void UpdateTasks::prune_update_dir(Engine& e) {
  if (settings_->updates_dir) app::prune_update_dir(*settings_->updates_dir, e.ports.clock.wall());
}

}  // namespace tovan::app
