#pragma once
// The diagnostic report's exchange with the service and the engine task that
// decides when one goes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/steps.hpp"
#include "tovan/app/http/http_client.hpp"

namespace tovan::app {

class Engine;

struct ReportAnswer {
  std::uint16_t status = 0;
  std::optional<std::int64_t> date;  // the answer's Date, Unix seconds
};

// Signs `body` with the service ID and POSTs it (8 s for the whole exchange).
// None when no answer came. Blocking: run it on the blocking pool.
std::optional<ReportAnswer> post_report(HttpClient& client, std::string_view service_id, const std::string& body,
                                        std::int64_t timestamp);

// One report attempt; it decides by itself whether one is due.
asio::awaitable<void> report_task(Engine& e);

// Starts report_task detached and returns at once.
void spawn_report_task(Engine& e);

// The line report as the finder rounds reach it: each probe goes into the
// tally; a round's end starts report_task on its own.
class ReportTasks : public ReportSteps {
 public:
  void record_probe(ReportBook& book, const std::string& server, std::uint16_t port,
                    std::optional<std::uint32_t> delay, bool scan) override;
  asio::awaitable<void> start_report(Engine& e) override;
};

}  // namespace tovan::app
