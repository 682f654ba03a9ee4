#pragma once
// Host names the program uses or writes into the proxy core's configuration.
// Each one is a build setting: define the macro (e.g. -DTOVAN_CONTROL_HOST=\"...\")
// to point a build elsewhere; the values below are the defaults.

#include <string_view>

#ifndef TOVAN_CONTROL_HOST
#define TOVAN_CONTROL_HOST "api.tovan.net"
#endif
#ifndef TOVAN_SITE_HOST
#define TOVAN_SITE_HOST "tovan.app"
#endif
#ifndef TOVAN_RAW_FILE_HOST
#define TOVAN_RAW_FILE_HOST "raw.githubusercontent.com"
#endif
#ifndef TOVAN_SECOND_DOH_HOST
#define TOVAN_SECOND_DOH_HOST "doh.pub"
#endif
#ifndef TOVAN_PROBE_HOST_1
#define TOVAN_PROBE_HOST_1 "www.gstatic.com"
#endif
#ifndef TOVAN_PROBE_HOST_2
#define TOVAN_PROBE_HOST_2 "cp.cloudflare.com"
#endif
#ifndef TOVAN_NCSI_TEST_DOMAIN
#define TOVAN_NCSI_TEST_DOMAIN "msftconnecttest.com"
#endif
#ifndef TOVAN_NCSI_STATUS_DOMAIN
#define TOVAN_NCSI_STATUS_DOMAIN "msftncsi.com"
#endif

namespace tovan::endpoints {

// The service's own host: subscription links, the mirror and the first rule line.
inline constexpr std::string_view control_host = TOVAN_CONTROL_HOST;

// The product site: announcements, showcase and its icons, contacts, pages.
inline constexpr std::string_view site_host = TOVAN_SITE_HOST;

// Raw-file host of the public code-hosting service that serves the rule sets.
inline constexpr std::string_view raw_file_host = TOVAN_RAW_FILE_HOST;

// Second public DNS-over-HTTPS resolver, reached directly.
inline constexpr std::string_view second_doh_host = TOVAN_SECOND_DOH_HOST;

// Two public plain-HTTP hosts that answer "/generate_204" with status 204.
// The first one is also the health-check address in the core's configuration.
inline constexpr std::string_view probe_host_1 = TOVAN_PROBE_HOST_1;
inline constexpr std::string_view probe_host_2 = TOVAN_PROBE_HOST_2;

// Windows' network-connectivity-check domains; they must resolve to real
// addresses, never to fake ones.
inline constexpr std::string_view ncsi_test_domain = TOVAN_NCSI_TEST_DOMAIN;
inline constexpr std::string_view ncsi_status_domain = TOVAN_NCSI_STATUS_DOMAIN;

}  // namespace tovan::endpoints
