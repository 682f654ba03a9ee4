// The view and the saved service IDs: preview, import, switch, remove, copy
// and share.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tovan/app/commands/bodies.hpp"
#include "tovan/app/commands/qr_svg.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/view/view_rows.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/core/subid.hpp"

// GCC 12 takes the awaitable frame's sized delete of import_sub for a
// mismatched one; the frame is allocated and freed by asio's own operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

namespace {

// A preview older than this is fetched again by the import.
constexpr std::int64_t kPreviewFreshSecs = 299;

// Replies are JSON text, so a command with nothing to return answers the literal null instead of
// an empty string, which is not valid JSON.
const std::string kNull = "null";

// Only a network failure gets its own text; whatever else the fetch reports is shown as a wrong
// service ID, and a new FetchError value would be too.
std::string fetch_failure_text(FetchError e) {
  return message_text(e == FetchError::Net ? MessageCode::NetworkUnavailable : MessageCode::InvalidServiceId);
}

// The fetch of an ID that is not (yet) the active one: nothing of the
// engine's own subscription state changes.
asio::awaitable<tl::expected<Fetched, FetchError>> fetch_for_id(Engine& e, std::string id) {
  // The job gets its own copies of the client handle, the ID and the time, so it refers to nothing
  // in this coroutine's frame while it runs on the pool.
  auto client = e.http_client;
  const std::int64_t now = unix_now_secs(e.ports.clock);
  auto fetch = [client, id = std::move(id), now] { return http_get_capped(*client, id, now); };
  auto fetching = runtime::run_blocking(e.ports.blocking, std::move(fetch));
  co_return co_await std::move(fetching);
}

// Copies the list so that it can be edited or written after the state lock is released.
Saved saved_of(const EngineState& s) { return Saved{s.saved.ids, s.saved.active}; }

std::optional<std::size_t> index_of(const EngineState& s, const std::string& id) {
  auto it = std::find(s.saved.ids.begin(), s.saved.ids.end(), id);
  if (it == s.saved.ids.end()) return std::nullopt;
  return static_cast<std::size_t>(it - s.saved.ids.begin());
}

// Without user info in the answer the status stays "ok" and the quota fields keep their defaults.
// With it, the status is judged by the server's time, so a wrong local clock does not make an ID
// look expired.
SubPreview preview_of(const std::string& id, const Fetched& f) {
  SubPreview p;
  p.masked = mask_service_id(id);
  p.status = "ok";
  p.server_now = f.server_now;
  if (!f.info) return p;
  fill_quota(p, *f.info);
  p.status = subscription_status(*f.info, f.server_now);
  return p;
}

// Writes the saved list on the blocking pool, never under the state lock; a
// failure is logged, and the engine's copy stays. The callers hold the
// operation lock, so no other change of the list comes in between.
asio::awaitable<tl::expected<void, std::string>> write_saved_list(Engine& e, Saved saved) {
  // The list is moved into the job, but the credentials port is only referenced, so the engine's
  // ports must outlive the write.
  auto write = [&credentials = e.ports.credentials, saved = std::move(saved)] {
    return save_saved_list(credentials, saved);
  };
  tl::expected<void, std::string> written = co_await runtime::run_blocking(e.ports.blocking, std::move(write));
  if (!written) log_error(e, "save subscriptions", written.error());
  co_return written;
}

// The lock a locked connection state held belonged to the ID that was active
// before; the new one starts from off, and the connect flow locks it again
// when its own list is locked.
asio::awaitable<void> lift_previous_lock(Engine& e) {
  const bool locked = co_await e.state.with([](EngineState& s) { return is_locked(s.connection.state); });
  if (locked) co_await set_conn_state(e, ConnState::Off);
}

// The order matters: run_connect does nothing while the state is locked, so a lock left by the
// previous ID would keep the new one from connecting.
asio::awaitable<void> connect_with_new_active(Engine& e) {
  co_await lift_previous_lock(e);
  co_await need(e.steps.connection, "connection").run_connect(e);
}

// A new active ID: the old one's lines go and the new one connects, unless
// the node list in hand (an import's) shows it locked.
asio::awaitable<void> start_new_active(Engine& e, std::optional<Fetched> fetched) {
  // The reset comes before the push, because the push then fills in the lines of the new ID.
  co_await reset_line_state(e);
  // A list in hand is put in memory here. Without one, as on a switch, the connect flow looks for
  // a cached list and fetches if there is none.
  if (fetched) {
    const Instant fetched_at = e.ports.clock.monotonic();
    auto pushing = push_node_provider(e, std::move(*fetched), fetched_at);
    const std::optional<ConnState> lock = co_await std::move(pushing);
    if (lock) {
      // The old core must not keep carrying traffic behind a switch that the
      // locked state disables.
      co_await need(e.steps.connection, "connection").stop_core(e);
      // The push only reports the lock; setting the state is left to its caller, and no connect is
      // attempted.
      co_await set_conn_state(e, *lock);
      co_return;
    }
  }
  co_await connect_with_new_active(e);
}

// The last four characters in upper case, for example "9F3C" for an ID ending in "9f3c"; a shorter
// ID is used whole. Only ASCII letters change, whatever the locale.
std::string share_tail(const std::string& id) {
  std::string tail = id.size() < 4 ? id : id.substr(id.size() - 4);
  for (char& ch : tail) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return tail;
}

// Fetches an ID without adding it to the saved list. It does not take the operation lock, so the
// list may change during the fetch; whether the ID is saved or active is therefore looked up
// afterwards.
asio::awaitable<CommandReply> preview_sub(CommandCall c) {
  auto id = parse_service_id(c.args.text(0));
  if (!id) co_return tl::unexpected(std::string(service_id_error_user_text(id.error())));
  Engine& e = *c.e;
  auto fetching = fetch_for_id(e, *id);
  auto got = co_await std::move(fetching);
  if (!got) co_return tl::unexpected(fetch_failure_text(got.error()));
  const std::int64_t now = unix_now_secs(e.ports.clock);
  SubPreview p = preview_of(*id, *got);
  co_await e.state.with([&](EngineState& s) {
    const auto at = index_of(s, *id);
    p.saved = at.has_value();
    // An empty active index never equals a position, so this is false when no ID is active.
    p.active = at && s.saved.active == *at;
    // The summary copies the info before the next statement moves the fetched list away; swapping
    // the two would read a moved-from value. Only an ID that is already saved gets a summary.
    if (at) s.saved.remember(sha256_hex(*id), SavedSummary{got->info, got->server_now, now});
    // Kept so that an import of the same ID soon after can skip its own fetch.
    s.saved.keep_preview(Preview{*id, std::move(*got), now});
  });
  co_await emit_view(e);
  std::string out;
  write_sub_preview(out, p);
  co_return out;
}

// Adds an ID in the order fetch, save, cache, connect. A failed fetch or a refused addition
// returns before the saved list is touched.
asio::awaitable<CommandReply> import_sub(CommandCall c) {
  auto parsed = parse_service_id(c.args.text(0));
  if (!parsed) co_return tl::unexpected(std::string(service_id_error_user_text(parsed.error())));
  const std::string id = std::move(*parsed);
  const bool activate = c.args.flag(1);
  Engine& e = *c.e;
  // Held until the coroutine ends, so the list cannot be switched or shortened between the edit of
  // the copy and the moment the engine takes it over.
  auto held = co_await e.op_lock.lock();

  const bool unreadable = co_await e.state.with([](EngineState& s) { return s.saved.unreadable; });
  // A list that could not be read has to be loaded first; otherwise the write below would replace
  // the stored IDs with a list built without them.
  if (unreadable) {
    const bool reloaded = co_await reload_saved_ids(e);
    if (!reloaded) co_return tl::unexpected(message_text(MessageCode::SavedIdsUnreadable));
  }

  const std::int64_t asked_at = unix_now_secs(e.ports.clock);
  std::optional<Fetched> fetched = co_await e.state.with([&](EngineState& s) -> std::optional<Fetched> {
    std::optional<Preview> preview = s.saved.take_preview();
    // With a preview fetched at 1000, an import asked for at 1299 uses it and one at 1300 fetches
    // again. A preview of another ID is not used either.
    if (!preview || preview->id != id || asked_at - preview->fetched_unix > kPreviewFreshSecs) return std::nullopt;
    return std::move(preview->fetched);
  });
  if (!fetched) {
    auto fetching = fetch_for_id(e, id);
    auto got = co_await std::move(fetching);
    if (!got) co_return tl::unexpected(fetch_failure_text(got.error()));
    fetched = std::move(*got);
  }

  const std::string key = sha256_hex(id);
  const std::int64_t now = unix_now_secs(e.ports.clock);
  // The list as it will be after the import, edited on a copy so that a refused addition leaves
  // the engine's list alone.
  struct Adding {
    Saved saved;
    bool activated = false;
  };
  auto adding = co_await e.state.with([&](EngineState& s) -> tl::expected<Adding, std::string> {
    Adding a{saved_of(s)};
    auto changed = add_saved_id(a.saved, id, activate);
    if (!changed) return tl::unexpected(std::move(changed.error()));
    a.activated = *changed;
    return a;
  });
  if (!adding) co_return tl::unexpected(std::move(adding.error()));
  // The list is passed as a copy because the engine takes over the same one after the write.
  auto writing = write_saved_list(e, adding->saved);
  const bool written = (co_await std::move(writing)).has_value();
  co_await e.state.with([&](EngineState& s) {
    s.saved.take(std::move(adding->saved.ids), adding->saved.active);
    if (!written) return;
    s.saved.remember(key, SavedSummary{fetched->info, fetched->server_now, now});
    // Activating an ID counts as asking for a connection; run_connect goes ahead only when this
    // wish is set.
    if (adding->activated) s.connection.want_on();
  });
  if (!written) co_return tl::unexpected(message_text(MessageCode::SaveFailed));

  // The call borrows the list and hands it back when the save is done, so the list is whole again
  // for the start below.
  auto caching = write_sub_cache(e, key, *fetched, now);
  co_await std::move(caching);

  if (adding->activated) {
    auto starting = start_new_active(e, std::move(fetched));
    co_await std::move(starting);
  }
  co_await emit_view(e);
  co_return kNull;
}

// Makes another saved ID active. An index past the end or the one already active changes nothing
// and still answers null. The switch happens in memory first, and a failed write is only logged.
asio::awaitable<CommandReply> switch_sub(CommandCall c) {
  const std::uint64_t index = c.args.index(0);
  Engine& e = *c.e;
  auto held = co_await e.op_lock.lock();
  std::optional<Saved> switched = co_await e.state.with([&](EngineState& s) -> std::optional<Saved> {
    if (index >= s.saved.ids.size() || s.saved.active == index) return std::nullopt;
    s.saved.choose(index);
    s.connection.want_on();
    return saved_of(s);
  });
  if (!switched) co_return kNull;
  auto writing = write_saved_list(e, std::move(*switched));
  (void)co_await std::move(writing);
  // No list is passed: the connect flow loads the one cached for this ID or fetches it.
  auto starting = start_new_active(e, std::nullopt);
  co_await std::move(starting);
  co_await emit_view(e);
  co_return kNull;
}

// Removes a saved ID together with its cached list. The core is touched only when the removed ID
// was the active one.
asio::awaitable<CommandReply> remove_sub(CommandCall c) {
  const std::uint64_t index = c.args.index(0);
  Engine& e = *c.e;
  auto held = co_await e.op_lock.lock();
  struct Removed {
    bool was_active = false;
    std::optional<std::string> key;
    Saved saved;
  };
  Removed r = co_await e.state.with([&](EngineState& s) {
    Removed out;
    // Worked out before the removal, which may move the active index.
    out.was_active = s.saved.active == index && index < s.saved.ids.size();
    if (index < s.saved.ids.size()) {
      const auto at = static_cast<std::size_t>(index);
      // The cache key is the hash of the ID, so it must be taken while the ID is still in the
      // list.
      out.key = sha256_hex(s.saved.ids[at]);
      s.saved.remove(at, *out.key);
    }
    out.saved = saved_of(s);
    return out;
  });
  auto writing = write_saved_list(e, std::move(r.saved));
  (void)co_await std::move(writing);
  if (r.key) {
    auto dropping = drop_sub_cache(e, *r.key);
    co_await std::move(dropping);
  }
  if (r.was_active) {
    co_await need(e.steps.connection, "connection").stop_core(e);
    co_await reset_line_state(e);
    // The removal may have left another ID active; the range check guards against an index that
    // points past the shortened list.
    const bool any = co_await e.state.with([](EngineState& s) { return s.saved.active && *s.saved.active < s.saved.ids.size(); });
    if (any) {
      // Removing an ID does not set the wish to connect, so the remaining ID connects only if the
      // connection was already wanted.
      co_await connect_with_new_active(e);
    } else {
      co_await set_conn_state(e, ConnState::Off);
    }
  }
  co_await emit_view(e);
  co_return kNull;
}

// Shares the active ID as a QR picture plus its last characters. A picture that cannot be made
// gives the same message as having no ID.
asio::awaitable<CommandReply> share(CommandCall c) {
  auto id = co_await service_id_at(*c.e, std::nullopt);
  if (!id) co_return tl::unexpected(message_text(MessageCode::NoServiceId));
  auto svg = qr_svg(*id, kShareColours);
  if (!svg) co_return tl::unexpected(message_text(MessageCode::NoServiceId));
  nlohmann::ordered_json out{{"tail", share_tail(*id)}, {"svg", std::move(*svg)}};
  co_return out.dump();
}

}  // namespace

// Binds each command name to its coroutine.
void add_subscription_commands(CommandBodies& b) {
  b.async["get_view"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    auto building = need(c.e->steps.view, "view").build_view(*c.e);
    View v = co_await std::move(building);
    co_return view_to_json(v);
  };
  b.async["copy_sub_id"] = [](CommandCall c) -> asio::awaitable<CommandReply> {
    // Without an index this copies the active ID; an index past the end ends in the same message
    // as no ID at all.
    auto id = co_await service_id_at(*c.e, c.args.opt_index(0));
    if (!id) co_return tl::unexpected(message_text(MessageCode::NoServiceId));
    co_return nlohmann::json(*id).dump();
  };
  b.async["preview_sub"] = preview_sub;
  b.async["import_sub"] = import_sub;
  b.async["switch_sub"] = switch_sub;
  b.async["remove_sub"] = remove_sub;
  b.async["share"] = share;
}

}  // namespace tovan::app
