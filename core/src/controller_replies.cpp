/*
 * Parses controller reply bodies into typed values: groups and connection snapshots through
 * read_events, delays through read_text, with parse failures returned as json::Error.
 */
#include "tovan/core/controller_replies.hpp"

#include "tovan/core/json_events.hpp"

namespace tovan {

tl::expected<G, json::Error> proxy_group_from_json(std::string_view body) { return json::read_events<G>(body); }

tl::expected<Delay, json::Error> delay_from_json(std::string_view body) { return json::read_text<Delay>(body); }

tl::expected<Snapshot, json::Error> connections_from_json(std::string_view body) {
  return json::read_events<Snapshot>(body);
}

}  // namespace tovan
