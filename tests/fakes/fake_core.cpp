// A stand-in for the proxy core in test runs, started by tovan-helper as the
// real one: `tovan-core -d <run folder> -f <run folder>/config.yaml`.
//
// It serves the controller calls the system makes, as the real core does:
// on `external-controller` behind the configured bearer secret, and on the
// Unix socket `external-controller-unix` (relative to its folder) without
// one, the socket's folder being the guard. Beside them a CONNECT-only
// mixed port that reaches loopback addresses only. Tests script it through "fake-core.json" in the run folder,
// read again on every call:
//   {"lines": {"<name>": {"delay": 35} | {"fail": true} | {"hang": true}},
//    "default_delay": 50,            delay of lines not listed
//    "connections": [...],           the /connections snapshot
//    "hang": true,                   every controller call waits while set
//    "die": true,                    the process ends at once with code 3
//    "version_status": 200}
// It ends by itself once its run folder is gone.
// Every call is appended to "fake-core.log" in the run folder as
// "METHOD path" (never a header, so never the secret).

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Core {
  fs::path home;
  json config;
  std::string secret;
  std::mutex mu;
  std::vector<std::string> names;  // the tovan provider's lines
  std::string selected;
  std::mutex log_mu;

  json script() {
    std::ifstream in(home / "fake-core.json");
    if (!in) return json::object();
    json j = json::parse(in, nullptr, false);
    return j.is_object() ? j : json::object();
  }

  void log(const std::string& line) {
    std::lock_guard lock(log_mu);
    std::ofstream(home / "fake-core.log", std::ios::app) << line << "\n";
  }

  void load_nodes() {
    std::vector<std::string> loaded;
    auto providers = config.value("proxy-providers", json::object());
    if (providers.contains("tovan") && providers["tovan"].is_object()) {
      std::ifstream in(home / providers["tovan"].value("path", "./nodes.yaml"));
      json nodes = in ? json::parse(in, nullptr, false) : json();
      if (nodes.is_object() && nodes.contains("proxies") && nodes["proxies"].is_array())
        for (const auto& p : nodes["proxies"])
          if (p.is_object() && p.contains("name") && p["name"].is_string()) loaded.push_back(p["name"]);
    }
    std::lock_guard lock(mu);
    names = std::move(loaded);
    if (std::find(names.begin(), names.end(), selected) == names.end())
      selected = names.empty() ? "" : names.front();
  }

  // While the script says "hang", a call gets no answer.
  void maybe_hang() {
    for (int i = 0; i < 1200 && script().value("hang", false); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::pair<std::string, int> split_host_port(std::string addr) {
  std::string host;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {"", 0};
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::atoi(addr.c_str() + colon + 1)};
}

void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// One CONNECT tunnel: read the request head, connect to a loopback target,
// relay both ways until either side closes.
void serve_tunnel(int client) {
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    head += c;
  }
  std::istringstream first(head.substr(0, head.find("\r\n")));
  std::string method, target, version;
  first >> method >> target >> version;
  auto [host, port] = split_host_port(target);
  if (method != "CONNECT" || port <= 0 || !loopback(host)) {
    send_text(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  int upstream = -1;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
    for (auto* ai = res; ai && upstream < 0; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype, 0);
      if (s >= 0 && ::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) upstream = s;
      else if (s >= 0) ::close(s);
    }
    freeaddrinfo(res);
  }
  if (upstream < 0) {
    send_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  while (::poll(fds, 2, 30000) > 0) {
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client);
}

void serve_mixed_port(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    std::fprintf(stderr, "tovan-core: mixed port %d unavailable\n", port);
    ::close(s);
    return;
  }
  while (true) {
    int c = ::accept(s, nullptr, nullptr);
    if (c >= 0) std::thread(serve_tunnel, c).detach();
  }
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The test library's server on a Unix socket of ours: it serves whatever
// listening socket it is handed.
class UnixServer : public httplib::Server {
 public:
  bool listen_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
      if (s >= 0) ::close(s);
      return false;
    }
    svr_sock_ = s;
    return listen_after_bind();
  }
};

void install_routes(httplib::Server& svr, Core& core, bool check_secret) {
  svr.set_pre_routing_handler([&core, check_secret](const httplib::Request& req, httplib::Response& res) {
    core.log(req.method + " " + req.path);
    if (check_secret &&
        (core.secret.empty() || req.get_header_value("Authorization") != "Bearer " + core.secret)) {
      reply_json(res, 401, {{"message", "Unauthorized"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    core.maybe_hang();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/version", [&core](const httplib::Request&, httplib::Response& res) {
    reply_json(res, core.script().value("version_status", 200), {{"meta", true}, {"version", "fake-1.0"}});
  });
  svr.Get("/proxies/TOVAN", [&core](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    reply_json(res, 200, {{"name", "TOVAN"}, {"type", "Selector"}, {"now", core.selected}, {"all", core.names}});
  });
  svr.Put("/proxies/TOVAN", [&core](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(core.mu);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        std::find(core.names.begin(), core.names.end(), body["name"].get<std::string>()) == core.names.end())
      return reply_json(res, 400, {{"message", "Selector update error: not found"}});
    core.selected = body["name"];
    res.status = 204;
  });
  svr.Get(R"(/providers/proxies/tovan/([^/]+)/healthcheck)", [&core](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (!req.has_param("url") || !req.has_param("timeout"))
      return reply_json(res, 400, {{"message", "Body invalid"}});
    {
      std::lock_guard lock(core.mu);
      if (std::find(core.names.begin(), core.names.end(), name) == core.names.end())
        return reply_json(res, 404, {{"message", "Resource not found"}});
    }
    long timeout = std::atol(req.get_param_value("timeout").c_str());
    json script = core.script();
    json line = script.value("lines", json::object()).value(name, json::object());
    if (line.value("fail", false)) return reply_json(res, 503, {{"message", "An error occurred in the delay test"}});
    long delay = line.value("delay", script.value("default_delay", 50L));
    if (line.value("hang", false) || delay > timeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10000L)));
      return reply_json(res, 504, {{"message", "Timeout"}});
    }
    reply_json(res, 200, {{"delay", delay}});
  });
  svr.Get("/connections", [&core](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"downloadTotal", 0}, {"uploadTotal", 0},
                          {"connections", core.script().value("connections", json::array())}});
  });
  svr.Put("/providers/proxies/tovan", [&core](const httplib::Request&, httplib::Response& res) {
    core.load_nodes();
    res.status = 204;
  });
  svr.Put("/configs", [&core](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("payload") || !body["payload"].is_string())
      return reply_json(res, 400, {{"message", "Body invalid"}});
    json next = json::parse(body["payload"].get<std::string>(), nullptr, false);
    if (!next.is_object()) return reply_json(res, 400, {{"message", "Body invalid"}});
    std::lock_guard lock(core.mu);
    core.config = std::move(next);
    res.status = 204;
  });
  svr.Put(R"(/providers/rules/([^/]+))", [&core](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    auto rules = core.config.value("rule-providers", json::object());
    if (!rules.contains(std::string(req.matches[1]))) return reply_json(res, 404, {{"message", "Resource not found"}});
    res.status = 204;
  });
}

}  // namespace

int main(int argc, char** argv) {
  Core core;
  fs::path config_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "-d") core.home = argv[i + 1];
    else if (opt == "-f") config_file = argv[i + 1];
  }
  if (core.home.empty() || config_file.empty()) {
    std::fprintf(stderr, "usage: tovan-core -d <home> -f <config>\n");
    return 2;
  }
  std::ifstream in(config_file);
  core.config = in ? json::parse(in, nullptr, false) : json();
  if (!core.config.is_object()) {
    std::fprintf(stderr, "tovan-core: cannot read the configuration\n");
    return 2;
  }
  core.secret = core.config.value("secret", "");
  auto [host, port] = split_host_port(core.config.value("external-controller", ""));
  if (port <= 0 && core.config.value("external-controller-unix", "").empty()) {
    std::fprintf(stderr, "tovan-core: no external-controller\n");
    return 2;
  }
  for (const auto& g : core.config.value("proxy-groups", json::array()))
    if (g.is_object() && g.value("name", "") == "TOVAN" && g.contains("default-selected"))
      core.selected = g["default-selected"].get<std::string>();
  core.load_nodes();

  std::thread([&core] {
    while (true) {
      if (core.script().value("die", false)) std::_Exit(3);
      // A test that ended without stopping its core removed the folder.
      if (!fs::exists(core.home)) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
  if (int mixed = core.config.value("mixed-port", 0); mixed > 0) std::thread(serve_mixed_port, mixed).detach();

  std::string unix_path = core.config.value("external-controller-unix", "");
  if (!unix_path.empty() && fs::path(unix_path).is_relative()) unix_path = (core.home / unix_path).string();
  if (!unix_path.empty()) {
    std::thread([&core, unix_path] {
      UnixServer svr;
      install_routes(svr, core, false);
      if (!svr.listen_unix(unix_path)) {
        std::fprintf(stderr, "tovan-core: controller socket %s unavailable\n", unix_path.c_str());
        std::_Exit(1);
      }
    }).detach();
  }
  if (port <= 0) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  httplib::Server svr;
  install_routes(svr, core, true);
  if (!svr.listen(host.c_str(), port)) {
    std::fprintf(stderr, "tovan-core: controller port %d unavailable\n", port);
    return 1;
  }
  return 0;
}
