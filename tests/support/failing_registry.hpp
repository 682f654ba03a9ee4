/*
 * Turns each checked operation into a text key and looks for a planned error before the in-memory
 * registry is touched, so a failed call changes no stored value. Creating a key and setting or
 * deleting a value are logged ahead of that check. Two kinds of failure exist side by side: one
 * tied to a key until it is cleared, and a write budget that fails later writes once used up. One
 * mutex guards the plans and the log, not the inner registry.
 */
#pragma once
// A registry for tests that fails chosen operations with chosen codes and
// records every write, in front of an in-memory registry.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovan/platform/registry.hpp"
#include "tovan/platform/registry_fake.hpp"

namespace tovan::testing {

class FailingRegistry final : public platform::Registry {
 public:
  // Open to tests, which can seed or read values here without meeting a planned failure or adding
  // to the log.
  platform::MemoryRegistry inner;

  // Keys: "open <path>", "create <path>", "get <name>", "set <name>",
  // "delete <name>"; names as the caller spells them.
  void fail(std::string what, std::uint32_t code) {
    std::lock_guard lock(mu_);
    // The name carries no path or hive, so "get X" fails for a value X under any key. Planning the
    // same text again replaces its code.
    failures_[std::move(what)] = code;
  }
  void clear(const std::string& what) {
    std::lock_guard lock(mu_);
    // Lifts this one planned failure and leaves the write budget as it is.
    failures_.erase(what);
  }
  // Every write after the next `n` fails, as if the program ended there;
  // nothing: writes land again.
  void fail_writes_after(std::optional<std::size_t> n, std::uint32_t code = platform::kErrorAccessDenied) {
    std::lock_guard lock(mu_);
    // With n = 1 the next write passes and the one after it fails; with n = 0 the very next one
    // fails.
    writes_left_ = n;
    ended_code_ = code;
  }
  // "set <name>", "delete <name>", "create <path>" in call order, failed ones too.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void clear_writes() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

  tl::expected<void, platform::OsError> open_key(platform::Hive hive, std::string_view path,
                                                 std::uint32_t access) override {
    if (auto e = check(fmt::format("open {}", path))) return tl::unexpected(*e);
    return inner.open_key(hive, path, access);
  }
  tl::expected<void, platform::OsError> create_key(platform::Hive hive,
                                                   std::string_view path) override {
    record(fmt::format("create {}", path));
    if (auto e = check(fmt::format("create {}", path))) return tl::unexpected(*e);
    return inner.create_key(hive, path);
  }
  tl::expected<platform::RegValue, platform::OsError> get_value(platform::Hive hive,
                                                                std::string_view path,
                                                                std::string_view name) override {
    if (auto e = check(fmt::format("get {}", name))) return tl::unexpected(*e);
    return inner.get_value(hive, path, name);
  }
  tl::expected<void, platform::OsError> set_value(platform::Hive hive, std::string_view path,
                                                  std::string_view name,
                                                  const platform::RegValue& value) override {
    record(fmt::format("set {}", name));
    if (auto e = check(fmt::format("set {}", name))) return tl::unexpected(*e);
    return inner.set_value(hive, path, name, value);
  }
  tl::expected<void, platform::OsError> delete_value(platform::Hive hive, std::string_view path,
                                                     std::string_view name) override {
    record(fmt::format("delete {}", name));
    if (auto e = check(fmt::format("delete {}", name))) return tl::unexpected(*e);
    return inner.delete_value(hive, path, name);
  }
  tl::expected<void, platform::OsError> delete_tree(platform::Hive hive,
                                                    std::string_view path) override {
    return inner.delete_tree(hive, path);
  }

 private:
  // The budget is tested first, so its code wins over a planned one. A write that then fails by
  // its own key has still used up one of the budget. Opens and reads never count.
  std::optional<platform::OsError> check(const std::string& what) {
    std::lock_guard lock(mu_);
    if (what.starts_with("set ") || what.starts_with("delete ") || what.starts_with("create ")) {
      // Stops at zero instead of counting on, since an unsigned count would wrap round to a huge
      // budget.
      if (writes_left_ && *writes_left_ == 0) return platform::OsError{ended_code_};
      if (writes_left_) --*writes_left_;
    }
    auto it = failures_.find(what);
    if (it == failures_.end()) return std::nullopt;
    return platform::OsError{it->second};
  }
  void record(std::string what) {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(what));
  }

  mutable std::mutex mu_;
  std::map<std::string, std::uint32_t> failures_;
  // Empty means no limit, which differs from zero, where no write is left.
  std::optional<std::size_t> writes_left_;
  std::uint32_t ended_code_ = 0;
  std::vector<std::string> writes_;
};

}  // namespace tovan::testing
