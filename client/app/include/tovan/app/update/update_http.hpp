#pragma once
// How update files are fetched: one client per update source and check, with
// the updater's identity, time-outs and route, following only the redirects
// the source allows; and the capped download of manifests and signatures.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/app/http/http_client.hpp"
#include "tovan/app/outcome.hpp"
#include "tovan/core/update.hpp"

namespace tovan::app {

inline constexpr std::string_view kUpdateUserAgent = "Morvek/1.1.4 (windows-x86_64)";
inline constexpr std::chrono::milliseconds kUpdateConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kUpdateReadTimeout{30'000};
inline constexpr std::chrono::milliseconds kCappedDownloadTimeout{20'000};
// Redirects followed in one chain; the next one is refused.
inline constexpr int kMaxUpdateRedirects = 2;

// A client bound to its source, whose rules judge every redirect.
struct UpdateClient {
  std::shared_ptr<HttpClient> http;
  update::UpdateSource source;
};

// The updater's identity and time-outs, through the core's direct listener
// at `direct_port` when given, else with no proxy at all.
HttpClientOptions update_http_options(std::optional<std::uint16_t> direct_port);

// A client built with `options` for `source`; redirects are never followed by
// the client but judged by update_send. None when it cannot be built.
std::optional<UpdateClient> update_http_client(HttpClientFactory& factory, const update::UpdateSource& source,
                                               HttpClientOptions options);

// Sends `req`, following the redirects the source allows. A redirect that is
// not followed reaches `sink` as the answer. Blocking.
tl::expected<HttpResult, HttpFailure> update_send(const UpdateClient& client, HttpRequest req, HttpBodySink& sink);

// GET of a small file: a 2xx body of at most `cap` bytes. Blocking.
tl::expected<std::string, UpdateFailureKind> download_capped(const UpdateClient& client, const std::string& url,
                                                             std::size_t cap);

}  // namespace tovan::app
