#pragma once
// Everything that outlives a restart, loaded in the order the engine needs it
// when it is built: the state file, the line history (pruned), the saved
// service IDs and the cache of each saved ID. No load can stop the start.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tovan/app/store/persist.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/history.hpp"
#include "tovan/platform/credential_store.hpp"
#include "tovan/platform/data_protection.hpp"
#include "tovan/platform/log.hpp"

namespace tovan {

struct Stored {
  std::unique_ptr<StateStore> state_store;
  Persist persist;
  History history;
  Saved saved;
  // The stored list could not be read; it is empty here and must be loaded
  // again before the user's list can be trusted.
  bool saved_unreadable = false;
  // Service ID -> its last fetch, without the node list.
  std::map<std::string, SubCache> caches;
};

// The unreadable saved list is reported to `log` ("saved: ...").
Stored load_stored(const std::filesystem::path& data_folder, platform::DataProtection& dp,
                   platform::CredentialStore& credentials, std::int64_t now_unix,
                   platform::LogSink& log = platform::process_log_sink());

}  // namespace tovan
