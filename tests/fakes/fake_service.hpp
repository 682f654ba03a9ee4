#pragma once
// The service's servers for tests: one HTTPS server on 127.0.0.1 with a
// certificate authority made for this run, answering every service host
// through libcurl's connect-to mapping. Routes sit in one small table:
// `/sub/<id>` is scripted with `script_sub`; later services add their own
// paths with `route`.
// On Windows the server speaks plain HTTP (the Windows build has no OpenSSL):
// its clients send the service hosts' https URLs to it as http, with the
// host they named in the Host header.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovan/app/http/curl_http.hpp"
#include "tovan/app/http/http_client.hpp"
#include "tovan/core/subscription.hpp"

namespace tovan::testing {

struct FakeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', empty when none
  HttpHeaders headers;
  std::string body;
  std::string header(std::string_view name) const;
};

struct FakeReply {
  FakeReply() = default;
  FakeReply(int status_, HttpHeaders headers_, std::string body_)
      : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer starts
  bool chunked = false;
  std::size_t chunk_size = 16'384;
  // Close the connection once this many body bytes are out.
  std::optional<std::size_t> cut_after;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeService {
 public:
  // `hosts`: the names the certificate covers and the connect-to entries map
  // (every port of each). The service's own host and the product site are
  // always among them.
  explicit FakeService(const std::filesystem::path& dir, std::vector<std::string> hosts = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // An exact path, or a prefix when `path` ends with '*'. Later routes win.
  void route(const std::string& method, const std::string& path, FakeHandler handler);
  // The answers for `/sub/<id>`: each request takes the next, the last repeats.
  void script_sub(const std::string& id, std::vector<FakeReply> replies);
  // The answers for one content path on any host (announcements, showcase
  // and its icons, contacts): each request takes the next, the last repeats.
  void script_content(const std::string& path, std::vector<FakeReply> replies);

  std::vector<FakeRequest> requests() const;
  std::size_t requests_to(const std::string& path) const;

  std::uint16_t port() const { return port_; }
#ifndef _WIN32
  const std::filesystem::path& ca_file() const { return ca_file_; }
  app::CurlTestRouting routing() const;
#endif
  // The system's clients, with the service hosts sent to this server.
  std::unique_ptr<app::HttpClientFactory> client_factory() const;
  // The same, with the service hosts sent to another loopback port.
  std::unique_ptr<app::HttpClientFactory> client_factory_to(std::uint16_t port) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::filesystem::path ca_file_;
  std::vector<std::string> hosts_;
};

}  // namespace tovan::testing
