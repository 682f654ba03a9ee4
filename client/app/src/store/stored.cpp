#include "tovan/app/store/stored.hpp"

#include <fmt/format.h>

#include "tovan/app/store/history_file.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/log.hpp"

namespace tovan {

Stored load_stored(const std::filesystem::path& data_folder, platform::DataProtection& dp,
                   platform::CredentialStore& credentials, std::int64_t now_unix,
                   platform::LogSink& log) {
  Stored s;
  // The store cannot move; it is made in place from the prvalue.
  s.state_store.reset(new StateStore(open_state_store(data_folder)));
  s.persist = load_state(*s.state_store);
  const auto folder = s.state_store->folder();

  s.history = load_history(folder);
  prune_history(s.history, now_unix);

  if (auto saved = load_saved_list(credentials)) {
    s.saved = std::move(*saved);
  } else {
    s.saved_unreadable = true;
    log.write(platform::kLevelError, fmt::format("{}: {}", "saved", saved.error()));
  }

  for (const auto& id : s.saved.ids) {
    if (auto cache = load_sub_cache(dp, folder, sha256_hex(id))) {
      cache->fetched.nodes.clear();  // only traffic, expiry and times are kept at start
      s.caches.insert_or_assign(id, std::move(*cache));
    }
  }
  return s;
}

}  // namespace tovan
