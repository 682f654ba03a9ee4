#pragma once
// The HTTP clients over libcurl.

#include <memory>
#include <string>
#include <vector>

#include "tovan/app/http/http_client.hpp"
#include "tovan/app/http/proxy_settings.hpp"

namespace tovan::app {

// What a test run changes so that the service's hosts reach a loopback
// server: libcurl's connect-to entries ("host:port:127.0.0.1:port") and a
// CA file trusted instead of the system's. Never filled from user input.
struct CurlTestRouting {
  std::vector<std::string> connect_to;
  std::string ca_file;
};

std::unique_ptr<HttpClientFactory> make_curl_http_factory();
std::unique_ptr<HttpClientFactory> make_curl_http_factory(CurlTestRouting routing);

}  // namespace tovan::app
