#include "tovan/app/store/state_store.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "file_bytes.hpp"
#include "tovan/platform/log.hpp"
#include "tovan/core/rules.hpp"
#include "tovan/platform/atomic_file.hpp"

namespace tovan {
namespace {

void log_state_error(std::string_view message) {
  platform::log_line(platform::kLevelError, fmt::format("state: {}", message));
}

std::filesystem::path bad_copy_path(const std::filesystem::path& state_file) {
  auto bad = state_file;
  bad.replace_extension("json.bad");
  return bad;
}

// Far above any real state file (200 rules and every list full stay below
// 1 MiB): one this large is damaged, and is not read into memory at all.
constexpr std::uintmax_t kMaxStateBytes = 8u << 20;

// The caps that hold on every insert hold for a loaded file too.
Persist within_caps(Persist p) {
  if (p.custom_rules.size() > max_custom_rules) p.custom_rules.resize(max_custom_rules);
  auto& tips = p.onboarding.tips_seen;
  if (tips.size() > max_tips_seen) tips.erase(tips.begin(), tips.end() - max_tips_seen);
  return p;
}

Persist load_unbounded(StateStore& store);

}  // namespace

std::filesystem::path StateStore::folder() const {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

StateStore open_state_store(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  return StateStore(data_folder / "state.json");
}

std::pair<Persist, std::vector<std::string>> salvage_persist(const json::Value& value) {
  json::Value base = persist_to_value(Persist{});
  std::vector<std::string> dropped;
  if (const auto* file = value.if_object()) {
    auto& members = *base.if_object();
    // The parsed value yields its keys in byte order, a repeated key once.
    for (const auto& m : *file) {
      auto slot = std::ranges::find(members, m.key, &json::Value::Member::key);
      if (slot == members.end()) continue;  // unknown or read-only: neither kept nor listed
      json::Value replaced = std::exchange(slot->value, m.value);
      if (!persist_from_value(base)) {
        slot->value = std::move(replaced);
        dropped.push_back(m.key);
      }
    }
  }
  // Only values that were read together stand in the base, so this reads.
  auto record = persist_from_value(base);
  return {record ? std::move(*record) : Persist{}, std::move(dropped)};
}

Persist load_state(StateStore& store) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(store.path, ec);
  if (!ec && size > kMaxStateBytes) {
    // Moved aside whole: copying it would read it all.
    std::filesystem::rename(store.path, bad_copy_path(store.path), ec);
    log_state_error(fmt::format("state.json is {} bytes, far above any real one; starting from defaults ({})",
                                size, ec ? "it stays in place" : "kept as state.json.bad"));
    return Persist{};
  }
  return within_caps(load_unbounded(store));
}

namespace {

Persist load_unbounded(StateStore& store) {
  auto bytes = read_whole_file(store.path);
  if (!bytes) {
    if (bytes.error() == ReadFailure::Unreadable) {
      log_state_error("state.json cannot be read; starting from defaults");
    }
    return Persist{};
  }
  if (auto record = parse_persist(*bytes)) return std::move(*record);

  (void)platform::atomic_write(bad_copy_path(store.path), *bytes);
  auto value = json::parse_lenient(*bytes);
  if (!value) {
    log_state_error("state.json is not JSON; starting from defaults (copy kept as state.json.bad)");
    return Persist{};
  }
  auto [record, dropped] = salvage_persist(*value);
  if (std::ranges::find(dropped, "custom_rules") != dropped.end()) {
    record.custom_rules = load_custom_rules(*value);
  }
  log_state_error(fmt::format("state.json damaged; dropped field(s): {}", fmt::join(dropped, ", ")));
  return std::move(record);
}

}  // namespace

void save_state(StateStore& store, std::uint64_t seq, const Persist& record) {
  std::lock_guard lock(store.save_lock_);
  if (seq < store.last_written_) return;  // a newer copy is on disk already
  const std::string text = write_persist_pretty(record);
  if (auto written = platform::atomic_write(store.path, text); !written) {
    // The change stays in memory only; without this line it would vanish at
    // the next start with no trace.
    log_state_error(fmt::format("saving state.json failed: {}", written.error().message()));
    return;
  }
  store.last_written_ = seq;
}

std::uint64_t last_written(StateStore& store) {
  std::lock_guard lock(store.save_lock_);
  return store.last_written_;
}

}  // namespace tovan
