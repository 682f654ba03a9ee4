// A stand-in for the proxy core in test runs, started by tovan-helper as the
// real one: `tovan-core -d <run folder> -f <run folder>/config.yaml`. The
// same program on both systems.
//
// It serves the controller calls the system makes, as the real core does:
// on `external-controller` behind the configured bearer secret, and without
// one on the channel only the helper reaches: the Unix socket
// `external-controller-unix` (relative to its folder) on Linux, the named
// pipe `external-controller-pipe` on Windows, which admits only LocalSystem
// and administrators. Beside them a CONNECT-only mixed port that reaches
// loopback addresses only. Every answer closes its connection. Tests script
// it through "fake-core.json" in the run folder, read again on every call:
//   {"lines": {"<name>": {"delay": 35} | {"fail": true} | {"hang": true}},
//    "default_delay": 50,            delay of lines not listed
//    "connections": [...],           the /connections snapshot
//    "hang": true,                   every controller call waits while set
//    "die": true,                    the process ends at once with code 3
//    "version_status": 200}
// It ends by itself once its run folder is gone.
// Every call is appended to "fake-core.log" in the run folder as
// "METHOD path" (never a header, so never the secret).

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <asio/local/stream_protocol.hpp>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using nlohmann::json;
using asio::ip::tcp;

namespace {

// One instance is shared by all connection threads. mu guards names and selected; log_mu is
// separate, so that writing the log never waits for a handler that holds mu.
struct Core {
  fs::path home;
  json config;
  std::string secret;
  std::mutex mu;
  std::vector<std::string> names;  // the tovan provider's lines
  std::string selected;
  std::mutex log_mu;

  // Opens and parses the file afresh, so an edit by a test counts from the next call on. A missing
  // file, or text that does not parse (exceptions are off, so the result is a discarded value and
  // no object), gives an empty object, and each caller falls back to its defaults.
  json script() {
    std::ifstream in(home / "fake-core.json");
    if (!in) return json::object();
    json j = json::parse(in, nullptr, false);
    return j.is_object() ? j : json::object();
  }

  // The temporary stream is closed at the end of the statement, so the line is in the file before
  // the call is answered. The lock keeps lines of parallel calls whole.
  void log(const std::string& line) {
    std::lock_guard lock(log_mu);
    std::ofstream(home / "fake-core.log", std::ios::app) << line << "\n";
  }

  // Takes mu itself, and std::mutex is not recursive, so the caller must not hold it. The file is
  // read before the lock is taken.
  void load_nodes() {
    std::vector<std::string> loaded;
    auto providers = config.value("proxy-providers", json::object());
    if (providers.contains("tovan") && providers["tovan"].is_object()) {
      // A relative path counts from the run folder; an absolute one replaces it, as operator/
      // does. The content has to be JSON whatever the file is called.
      std::ifstream in(home / providers["tovan"].value("path", "./nodes.yaml"));
      json nodes = in ? json::parse(in, nullptr, false) : json();
      if (nodes.is_object() && nodes.contains("proxies") && nodes["proxies"].is_array())
        for (const auto& p : nodes["proxies"])
          if (p.is_object() && p.contains("name") && p["name"].is_string()) loaded.push_back(p["name"]);
    }
    // The finished list goes in as one step: a handler sees the old lines or the new ones, never a
    // half-read list.
    std::lock_guard lock(mu);
    names = std::move(loaded);
    // A selection that is still listed survives the reload, otherwise the first line takes over:
    // with "b" selected and the new lines "a" and "c" it becomes "a". With no lines it is empty.
    if (std::find(names.begin(), names.end(), selected) == names.end())
      selected = names.empty() ? "" : names.front();
  }

  // While the script says "hang", a call gets no answer.
  void maybe_hang() {
    // The script is read again every 50 ms, so clearing "hang" frees the call within about that
    // time. The wait is bounded: after 1200 rounds, about 60 seconds, the call goes on to its
    // normal answer.
    for (int i = 0; i < 1200 && script().value("hang", false); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

std::pair<std::string, int> split_host_port(std::string addr) {
  std::string host;
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:9090" gives "::1" and
  // 9090. Without a colon, or with text that is no number after it, the port is 0, which the
  // callers take as no usable address.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {"", 0};
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::atoi(addr.c_str() + colon + 1)};
}

// --- HTTP, one request per connection -----------------------------------

struct Request {
  std::string method, path;
  std::map<std::string, std::string> params;
  // parse_request only gives body the length named by Content-Length; serve_http then reads that
  // many bytes and puts them in its place.
  std::string authorization, body;
};

struct Response {
  int status = 404;
  // Unset means no body and no Content-Type header. A JSON null would be different: it is sent as
  // the text "null".
  std::optional<json> body;
};

// %XX escapes; in a query a '+' is a blank as well.
std::string decoded(std::string_view text, bool query) {
  // isxdigit is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' with two hex digits after it is an escape; "%zz" or a "%4" at the end is copied
    // as it stands. "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += query && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Only the first name is lowered, so the second has to be passed in lower case.
bool same_name(std::string a, std::string_view b) {
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a == b;
}

// Expects the head without its closing blank line. A first line lacking the method or the target
// gives nullopt, and serve_http then drops the connection without an answer.
std::optional<Request> parse_request(const std::string& head) {
  std::istringstream in(head);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream first(line);
  std::string target;
  Request r;
  first >> r.method >> target;
  if (r.method.empty() || target.empty()) return std::nullopt;
  // The target is split before it is decoded, so an escaped "%3F" stays part of the path and does
  // not begin the query.
  const auto q = target.find('?');
  r.path = decoded(target.substr(0, q), false);
  if (q != std::string::npos) {
    std::istringstream query(target.substr(q + 1));
    std::string pair;
    while (std::getline(query, pair, '&')) {
      auto eq = pair.find('=');
      r.params[decoded(pair.substr(0, eq), true)] = eq == std::string::npos ? "" : decoded(pair.substr(eq + 1), true);
    }
  }
  while (std::getline(in, line)) {
    // getline cuts at "\n" only, so the "\r" of the line end would otherwise stay in the value and
    // spoil the comparison with the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (same_name(line.substr(0, colon), "authorization")) r.authorization = value;
    if (same_name(line.substr(0, colon), "content-length")) r.body.resize(std::stoul(value));
  }
  return r;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string answer_text(const Response& res) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  const std::string body = res.body ? res.body->dump() : "";
  if (res.body) out += "Content-Type: application/json\r\n";
  // HTTP allows no Content-Length on a 204. Other answers without a body say 0, so the client does
  // not wait for one.
  if (res.status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  return out;
}

Response reply(int status, json body) { return {status, std::move(body)}; }

// The first matching branch answers; what none of them takes gets a 404 without a body. It runs on
// many threads at once, so each branch takes core.mu only around its use of the shared state.
Response route(Core& core, const Request& req) {
  // regex_match has to cover the whole path, so "/providers/proxies/tovan" alone does not match
  // here and is left to its own PUT branch below.
  static const std::regex healthcheck(R"(/providers/proxies/tovan/([^/]+)/healthcheck)");
  static const std::regex rules(R"(/providers/rules/([^/]+))");
  std::smatch m;
  const bool get = req.method == "GET", put = req.method == "PUT";
  if (get && req.path == "/version")
    return reply(core.script().value("version_status", 200), {{"meta", true}, {"version", "fake-1.0"}});
  if (get && req.path == "/proxies/TOVAN") {
    std::lock_guard lock(core.mu);
    return reply(200, {{"name", "TOVAN"}, {"type", "Selector"}, {"now", core.selected}, {"all", core.names}});
  }
  if (put && req.path == "/proxies/TOVAN") {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(core.mu);
    // The checks run in this order because get<std::string>() throws on another type. An unknown
    // name gets a 400 and leaves the selection as it was.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        std::find(core.names.begin(), core.names.end(), body["name"].get<std::string>()) == core.names.end())
      return reply(400, {{"message", "Selector update error: not found"}});
    core.selected = body["name"];
    return {204, std::nullopt};
  }
  if (get && std::regex_match(req.path, m, healthcheck)) {
    const std::string name = m[1];
    if (!req.params.contains("url") || !req.params.contains("timeout"))
      return reply(400, {{"message", "Body invalid"}});
    {
      // The inner scope gives up mu before the sleep further down; held there, one slow line would
      // block every other call that needs the lock.
      std::lock_guard lock(core.mu);
      if (std::find(core.names.begin(), core.names.end(), name) == core.names.end())
        return reply(404, {{"message", "Resource not found"}});
    }
    long timeout = std::atol(req.params.at("timeout").c_str());
    // Read once for this call, so the line's entry and the default delay come from the same state
    // of the script.
    json script = core.script();
    json line = script.value("lines", json::object()).value(name, json::object());
    if (line.value("fail", false)) return reply(503, {{"message", "An error occurred in the delay test"}});
    // The delay is reported, not waited for: 35 with a timeout of 5000 answers 200 at once. A
    // delay of 600 with a timeout of 500 sleeps 500 ms and then answers 504.
    long delay = line.value("delay", script.value("default_delay", 50L));
    if (line.value("hang", false) || delay > timeout) {
      // Capped at 10 seconds, so a huge timeout cannot hold the thread for longer.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10000L)));
      return reply(504, {{"message", "Timeout"}});
    }
    return reply(200, {{"delay", delay}});
  }
  if (get && req.path == "/connections")
    return reply(200, {{"downloadTotal", 0}, {"uploadTotal", 0},
                       {"connections", core.script().value("connections", json::array())}});
  if (put && req.path == "/providers/proxies/tovan") {
    // No lock here: load_nodes takes mu itself and would deadlock under it.
    core.load_nodes();
    return {204, std::nullopt};
  }
  if (put && req.path == "/configs") {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("payload") || !body["payload"].is_string())
      return reply(400, {{"message", "Body invalid"}});
    // The payload is a whole configuration carried as a string inside the JSON body, so it needs a
    // parse of its own.
    json next = json::parse(body["payload"].get<std::string>(), nullptr, false);
    if (!next.is_object()) return reply(400, {{"message", "Body invalid"}});
    std::lock_guard lock(core.mu);
    // Only config is exchanged. The secret and the listeners were taken from it in main and stay
    // as they are, and the lines change with the next PUT to the provider.
    core.config = std::move(next);
    return {204, std::nullopt};
  }
  if (put && std::regex_match(req.path, m, rules)) {
    std::lock_guard lock(core.mu);
    // Nothing is fetched: a rule provider counts as updated when the current configuration has an
    // entry of that name.
    auto known = core.config.value("rule-providers", json::object());
    if (!known.contains(std::string(m[1]))) return reply(404, {{"message", "Resource not found"}});
    return {204, std::nullopt};
  }
  return {404, std::nullopt};
}

// Reads one request through `read` (0: the end), answers it through `write`.
void serve_http(const std::function<std::size_t(char*, std::size_t)>& read,
                const std::function<void(const std::string&)>& write, Core& core, bool check_secret) {
  std::string bytes;
  char chunk[4096];
  std::size_t end;
  // The blank line may arrive in any chunk, and that chunk may already hold part of the body. A
  // head that passes 64 KiB without one ends the connection unanswered.
  while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
    if (bytes.size() > 65536) return;
    const std::size_t n = read(chunk, sizeof chunk);
    if (n == 0) return;
    bytes.append(chunk, n);
  }
  auto req = parse_request(bytes.substr(0, end));
  // Bodies above 64 MiB (64 << 20 bytes) are dropped without an answer.
  if (!req || req->body.size() > (64u << 20)) return;
  // What was read past the four bytes of the blank line is the start of the body; the loop below
  // reads only the rest.
  std::string body = bytes.substr(end + 4);
  while (body.size() < req->body.size()) {
    const std::size_t n = read(chunk, sizeof chunk);
    if (n == 0) return;
    body.append(chunk, n);
  }
  // Cuts off bytes sent after the announced length, since a connection carries one request.
  body.resize(req->body.size());
  req->body = std::move(body);
  // Logged before the secret check and the hang, so refused and waiting calls show in the log too.
  core.log(req->method + " " + req->path);
  // An empty secret refuses every call on the checked port instead of opening it. On the helper's
  // channel check_secret is false and the header is not looked at.
  if (check_secret && (core.secret.empty() || req->authorization != "Bearer " + core.secret)) {
    write(answer_text(reply(401, {{"message", "Unauthorized"}})));
    return;
  }
  // Comes after the secret check, so a wrong secret gets its 401 at once even while the script
  // says "hang".
  core.maybe_hang();
  write(answer_text(route(core, *req)));
}

template <class Socket>
void serve_socket(Socket socket, Core& core, bool check_secret) {
  serve_http(
      [&](char* buf, std::size_t size) {
        asio::error_code ec;
        // On an error or a closed connection read_some returns 0, which is what serve_http takes
        // as the end.
        return socket.read_some(asio::buffer(buf, size), ec);
      },
      [&](const std::string& text) {
        asio::error_code ec;
        asio::write(socket, asio::buffer(text), ec);
      },
      core, check_secret);
  asio::error_code ec;
  socket.shutdown(asio::socket_base::shutdown_both, ec);
}

// Takes connections for good, each served on a thread of its own.
template <class Acceptor>
void accept_forever(Acceptor& acceptor, asio::io_context& io, Core& core, bool check_secret) {
  while (true) {
    typename Acceptor::protocol_type::socket socket(io);
    asio::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    // The detached threads keep a reference to core, and their sockets depend on io, so both must
    // outlive them; this loop never returns, which keeps main's locals alive. The lambda is
    // mutable so that the socket can be moved out of it.
    std::thread([s = std::move(socket), &core, check_secret]() mutable {
      serve_socket(std::move(s), core, check_secret);
    }).detach();
  }
}

// --- the mixed port -------------------------------------------------------

// Copies one way until either side ends, then ends both.
void pump(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  while (true) {
    asio::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec || asio::write(to, asio::buffer(buf, n), ec) != n || ec) break;
  }
  asio::error_code ignored;
  // Ending both directions of both sockets also wakes the pump running the other way out of its
  // blocking read; serve_tunnel's join relies on that.
  from.shutdown(asio::socket_base::shutdown_both, ignored);
  to.shutdown(asio::socket_base::shutdown_both, ignored);
}

// One CONNECT tunnel: read the request head, connect to a loopback target,
// relay both ways until either side closes.
void serve_tunnel(asio::io_context& io, tcp::socket client) {
  std::string head;
  char c;
  asio::error_code ec;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so nothing past the head is taken: bytes sent right after it belong to
    // the tunnel, and pump would never see them.
    if (asio::read(client, asio::buffer(&c, 1), ec) != 1) return;
    head += c;
  }
  std::istringstream first(head.substr(0, head.find("\r\n")));
  std::string method, target;
  first >> method >> target;
  auto [host, port] = split_host_port(target);
  // A target without a port has port 0 and is refused here too, with the same 403.
  if (method != "CONNECT" || port <= 0 || !loopback(host)) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
    return;
  }
  tcp::socket upstream(io);
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), ec);
  if (!ec) asio::connect(upstream, found, ec);
  if (ec) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
    return;
  }
  asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  // The thread uses upstream and client by reference, so it has to be joined before they go out of
  // scope.
  std::thread back([&] { pump(upstream, client); });
  pump(client, upstream);
  back.join();
}

void serve_mixed_port(asio::io_context& io, int port) {
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  acceptor.open(at.protocol(), ec);
#ifndef _WIN32
  // As the real core listens: on Windows this option would let it bind over
  // another program's listener instead of failing.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(16, ec);
  // ec holds the first step that failed, as the later ones are skipped. Only this thread ends; the
  // controller keeps running without a mixed port.
  if (ec) {
    std::fprintf(stderr, "tovan-core: mixed port %d unavailable\n", port);
    return;
  }
  while (true) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (!ec) std::thread([&io, s = std::move(socket)]() mutable { serve_tunnel(io, std::move(s)); }).detach();
  }
}

// --- the helper's channel -------------------------------------------------

#ifdef _WIN32
// The core-side controller pipe: as many instances as callers, each served
// on a thread of its own; the first creation fails if the name is taken.
void serve_pipe(const std::string& name, Core& core) {
  // The descriptor is used for every pipe instance created below, so it is kept for the whole run.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    std::fprintf(stderr, "tovan-core: controller pipe descriptor refused\n");
    std::_Exit(1);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Widened byte by byte, which is right for ASCII names only.
  const std::wstring wide(name.begin(), name.end());
  bool first = true;
  while (true) {
    // The first-instance flag is set for the first creation only: with it, a further instance
    // would fail because of our own.
    HANDLE h = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      if (first) {
        std::fprintf(stderr, "tovan-core: controller pipe %s unavailable\n", name.c_str());
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    first = false;
    // A client may connect between the creation and this call. ConnectNamedPipe then returns false
    // with ERROR_PIPE_CONNECTED, which is a good connection.
    if (!::ConnectNamedPipe(h, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(h);
      continue;
    }
    // The order at the end matters: FlushFileBuffers waits until the client has read the answer,
    // and DisconnectNamedPipe would discard what is still unread.
    std::thread([h, &core] {
      serve_http(
          [h](char* buf, std::size_t size) -> std::size_t {
            DWORD n = 0;
            return ::ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr) ? n : 0;
          },
          [h](const std::string& text) {
            DWORD n = 0;
            ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
          },
          core, false);
      ::FlushFileBuffers(h);
      ::DisconnectNamedPipe(h);
      ::CloseHandle(h);
    }).detach();
  }
}
#else
// The unlink comes first because a socket file left by an earlier run would make bind fail. If the
// socket cannot be set up, the whole process ends with code 1.
void serve_unix(asio::io_context& io, const std::string& path, Core& core) {
  using Unix = asio::local::stream_protocol;
  ::unlink(path.c_str());
  Unix::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(Unix(), ec);
  if (!ec) acceptor.bind(Unix::endpoint(path), ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    std::fprintf(stderr, "tovan-core: controller socket %s unavailable\n", path.c_str());
    std::_Exit(1);
  }
  accept_forever(acceptor, io, core, false);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Core core;
  fs::path config_file;
  // Options are taken in pairs: an unknown one is skipped with its value, and a last one without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "-d") core.home = argv[i + 1];
    else if (opt == "-f") config_file = argv[i + 1];
  }
  if (core.home.empty() || config_file.empty()) {
    std::fprintf(stderr, "usage: tovan-core -d <home> -f <config>\n");
    return 2;
  }
  {
    // Read and closed, as the core does: an open file would keep Windows
    // from replacing it for the next start.
    std::ifstream in(config_file);
    core.config = in ? json::parse(in, nullptr, false) : json();
  }
  if (!core.config.is_object()) {
    std::fprintf(stderr, "tovan-core: cannot read the configuration\n");
    return 2;
  }
  core.secret = core.config.value("secret", "");
  // Without the entry the port is 0, which means no TCP controller; the helper's channel must then
  // be configured.
  auto [host, port] = split_host_port(core.config.value("external-controller", ""));
#ifdef _WIN32
  const std::string channel = core.config.value("external-controller-pipe", "");
#else
  std::string channel = core.config.value("external-controller-unix", "");
  if (!channel.empty() && fs::path(channel).is_relative()) channel = (core.home / channel).string();
#endif
  if (port <= 0 && channel.empty()) {
    std::fprintf(stderr, "tovan-core: no external-controller\n");
    return 2;
  }
  // Set before load_nodes, which keeps this choice only if the line exists. No lock is needed, as
  // no other thread runs yet.
  for (const auto& g : core.config.value("proxy-groups", json::array()))
    if (g.is_object() && g.value("name", "") == "TOVAN" && g.contains("default-selected"))
      core.selected = g["default-selected"].get<std::string>();
  core.load_nodes();

  // Polls every 50 ms, so "die" works without any call coming in. _Exit leaves at once, without
  // destructors or waiting for threads that sit in blocking calls.
  std::thread([&core] {
    while (true) {
      if (core.script().value("die", false)) std::_Exit(3);
      // A test that ended without stopping its core removed the folder.
      if (!fs::exists(core.home)) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
  // Blocking calls only: the context is never run, it only makes sockets.
  asio::io_context io;
  if (int mixed = core.config.value("mixed-port", 0); mixed > 0)
    std::thread([&io, mixed] { serve_mixed_port(io, mixed); }).detach();
  if (!channel.empty()) {
#ifdef _WIN32
    std::thread([&core, channel] { serve_pipe(channel, core); }).detach();
#else
    std::thread([&io, &core, channel] { serve_unix(io, channel, core); }).detach();
#endif
  }
  // With only the helper's channel, main has to stay here: returning would end the process and
  // destroy core and io under the running threads.
  if (port <= 0) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  // make_address reads literal addresses and does not resolve names, hence the replacement for
  // "localhost". Another name, or an empty host, sets ec, skips the steps below and ends with code
  // 1.
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  const tcp::endpoint at(address, static_cast<std::uint16_t>(port));
  if (!ec) acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    std::fprintf(stderr, "tovan-core: controller port %d unavailable\n", port);
    return 1;
  }
  accept_forever(acceptor, io, core, true);
}
