/*
 * Answers in place of the service's hosts from a server inside the test process, on a free
 * loopback port: HTTPS with a certificate made on the spot, or plain HTTP on Windows. The
 * constructor starts the listening thread and sends requests to Impl::serve, which records each
 * one, finds the newest matching route and turns its FakeReply into the response. Impl::mu guards
 * routes, scripts and recorded requests, and is released before a handler runs. The client
 * factories lead requests for the hosts to that port. The destructor ends pending delays before it
 * stops and joins the server.
 */
#include "fake_service.hpp"

#include <httplib.h>
#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>

#include "tovan/core/endpoints.hpp"

namespace tovan::testing {

namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake service: ") + what);
}

#ifdef _WIN32
using Server = httplib::Server;
#else
using Server = httplib::SSLServer;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so ext is freed here. To be called before X509_sign, since the signature covers the
// extensions.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer, as the test CA does. It is returned
// unsigned, so that the caller can add extensions first.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The field counts from zero: 2 stands for version 3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until two days from now (86,400 s * 2), so a small difference between
  // clocks does no harm.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86'400L * 2);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate if there is one, otherwise the key, so a caller passes just one of them.
// The file is closed before the result is checked, because check throws.
void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write");
}
#endif

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// A missing header and an empty one both give an empty string.
std::string FakeRequest::header(std::string_view name) const { return first_header(headers, name).value_or(""); }

// serve runs on the server's threads while the test calls in from its own, so the members it
// shares are locked. Delays wait on stop_mu and not on mu, so a slow reply does not block other
// requests.
struct FakeService::Impl {
  std::unique_ptr<Server> server;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::pair<std::string, FakeHandler>>> routes;  // path, (method, handler)
  std::map<std::string, std::vector<FakeReply>> subs;
  std::map<std::string, std::size_t> sub_next;
  std::vector<FakeRequest> requests;
  // Delays end early when the server stops, so no test waits them out.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  std::optional<FakeHandler> find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      const auto& [pattern, entry] = *it;
      if (entry.first != method) continue;
      bool prefix = !pattern.empty() && pattern.back() == '*';
      if (prefix ? path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0 : path == pattern) {
        return entry.second;
      }
    }
    return std::nullopt;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The scripted reply is the whole answer: httplib would otherwise cut it
    // again to the request's Range, even under a status of 200.
    const_cast<httplib::Request&>(req).ranges.clear();
    FakeRequest r{req.method, req.path, {}, {}, req.body};
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    {
      std::lock_guard lock(mu);
      // Recorded before the handler and any delay, so requests without a route and those still
      // waiting count too.
      requests.push_back(r);
    }
    auto handler = find(req.method, req.path);
    FakeReply reply = handler ? (*handler)(r) : FakeReply{404, {}, "not found"};
    if (reply.delay.count() > 0) {
      std::unique_lock lock(stop_mu);
      // The predicate is tested before the first wait as well, so a delay that begins after the
      // stop ends at once.
      stop_cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    std::string content_type = "text/plain";
    for (const auto& [k, v] : reply.headers) {
      // The content type goes to the content setters below, which write that header themselves.
      if (lower(k) == "content-type") content_type = v; else res.set_header(k, v);
    }
    // The providers are called after serve has returned and reply is gone, so they share ownership
    // of the body.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t limit = reply.cut_after.value_or(body->size());
    // A chunk size of 0 would send nothing and never move forward.
    const std::size_t step = std::max<std::size_t>(reply.chunk_size, 1);
    if (reply.chunked) {
      // Called again with the offset reached so far. Ten bytes in chunks of 4 go out as 4, 4 and
      // 2; with cut_after 6 they go out as 4 and 2, and then the connection drops. The end is
      // tested first, so a cut at or past the body's size ends normally.
      res.set_chunked_content_provider(content_type, [body, limit, step](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        if (offset >= limit) return false;  // drops the connection mid-body
        std::size_t n = std::min({step, body->size() - offset, limit - offset});
        return sink.write(body->data() + offset, n);
      });
    } else if (reply.cut_after) {
      // Announces the full size but stops at the cut: for 100 bytes and cut_after 40 the client is
      // promised 100, gets 40 and sees the connection end.
      res.set_content_provider(body->size(), content_type,
                               [body, limit, step](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= limit) return false;
                                 std::size_t n = std::min({step, length, limit - offset});
                                 return sink.write(body->data() + offset, n);
                               });
    } else {
      res.set_content(*body, content_type);
    }
  }
};

FakeService::FakeService(const fs::path& dir, std::vector<std::string> hosts)
    : impl_(std::make_unique<Impl>()), hosts_(std::move(hosts)) {
  // The control host goes first, which also makes it the common name of the server certificate.
  // The site host is added only if the caller has not listed it.
  hosts_.insert(hosts_.begin(), std::string(endpoints::control_host));
  if (std::find(hosts_.begin(), hosts_.end(), endpoints::site_host) == hosts_.end())
    hosts_.emplace_back(endpoints::site_host);
  fs::create_directories(dir);
#ifdef _WIN32
  impl_->server = std::make_unique<Server>();
#else
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  check(ca_key && key, "key");
  Cert ca = make_cert(ca_key.get(), "Tovan Test CA", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");
  Cert leaf = make_cert(key.get(), hosts_.front().c_str(), ca.get(), 2);
  std::string san = "IP:127.0.0.1";
  for (const auto& h : hosts_) san += ",DNS:" + h;
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");
  ca_file_ = dir / "test-ca.pem";
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(dir / "server.pem", leaf.get(), nullptr);
  write_pem(dir / "server.key", nullptr, key.get());

  // The server loads its certificate and key from these files, so they must be written by now.
  impl_->server = std::make_unique<Server>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
#endif
  check(impl_->server->is_valid(), "server");
  // The head and a small body go out as two writes: held back until the
  // first is acknowledged, the second would wait out the client's delayed
  // acknowledgement (40 ms), which no real server adds.
  impl_->server->set_tcp_nodelay(true);
#ifdef _WIN32
  // WinHTTP keeps its connections in a pool beyond the client's life: a kept
  // connection would hold the server's stop for its whole keep-alive wait.
  impl_->server->set_keep_alive_max_count(1);
#endif
  // The handlers and the listening thread keep this bare pointer. It stays valid because the
  // destructor joins the thread before impl_ is destroyed.
  auto* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  for (const char* pattern : {".*"}) {
    impl->server->Get(pattern, handler);
    impl->server->Post(pattern, handler);
    impl->server->Put(pattern, handler);
    impl->server->Delete(pattern, handler);
    impl->server->Options(pattern, handler);
  }
  // Bound here and not on the thread, so that the port is known and a failure is thrown to the
  // test.
  int port = impl->server->bind_to_any_port("127.0.0.1");
  check(port > 0, "bind");
  port_ = static_cast<std::uint16_t>(port);
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // A stop() that comes before the listener runs is lost, and the join in the
  // destructor would then wait forever.
  while (!impl->server->is_running()) std::this_thread::yield();

  route("GET", "/sub/*", [impl](const FakeRequest& r) {
    // Drops the five characters of "/sub/"; the rest is the id given to script_sub.
    std::string id = r.path.substr(5);
    std::lock_guard lock(impl->mu);
    auto it = impl->subs.find(id);
    if (it == impl->subs.end() || it->second.empty()) return FakeReply{404, {}, "no such subscription"};
    std::size_t& next = impl->sub_next[id];
    // Replies go out in order and the last one repeats: with two of them, four requests get the
    // first, then the second three times.
    FakeReply reply = it->second[std::min(next, it->second.size() - 1)];
    ++next;
    return reply;
  });
}

FakeService::~FakeService() {
  {
    // Set under stop_mu, so a handler between testing the flag and falling asleep cannot miss the
    // wake-up. Delays are ended first because the join waits for handlers still running.
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeService::route(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.emplace_back(path, std::make_pair(method, std::move(handler)));
}

// Replaces an earlier script for the id and starts again at its first reply. An empty list makes
// the id answer 404.
void FakeService::script_sub(const std::string& id, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->subs[id] = std::move(replies);
  impl_->sub_next[id] = 0;
}

void FakeService::script_content(const std::string& path, std::vector<FakeReply> replies) {
  // With no replies there is no last one to repeat, and size() - 1 in the handler would wrap
  // around.
  if (replies.empty()) throw std::invalid_argument("script_content needs at least one reply");
  struct Script {
    std::mutex mu;
    std::vector<FakeReply> replies;
    std::size_t next = 0;
  };
  // find hands out copies of the handler. The counter sits behind a shared pointer so that all
  // copies move through the same script; held by value, each would start at the first reply.
  auto script = std::make_shared<Script>();
  script->replies = std::move(replies);
  route("GET", path, [script](const FakeRequest&) {
    std::lock_guard lock(script->mu);
    FakeReply reply = script->replies[std::min(script->next, script->replies.size() - 1)];
    ++script->next;
    return reply;
  });
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Compares the path alone, so requests that differ only in their query count together.
std::size_t FakeService::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path;
  return n;
}

std::unique_ptr<app::HttpClientFactory> FakeService::client_factory() const { return client_factory_to(port_); }

#ifdef _WIN32

namespace {

// Sends a request for one of the service hosts (any port) to the server as
// plain HTTP, naming the host it was meant for in the Host header.
class LoopbackClient final : public app::HttpClient {
 public:
  LoopbackClient(std::shared_ptr<app::HttpClient> inner, const std::vector<std::string>& hosts, std::uint16_t port)
      : inner_(std::move(inner)), hosts_(hosts), port_(port) {}

  tl::expected<app::HttpResult, app::HttpFailure> send(const app::HttpRequest& req, app::HttpBodySink& sink) override {
    constexpr std::string_view scheme = "https://";
    std::string_view url = req.url;
    if (url.substr(0, scheme.size()) != scheme) return inner_->send(req, sink);
    const std::string_view rest = url.substr(scheme.size());
    // The authority ends at the first '/', '?' or '#', or at the end of the URL if there is none.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return inner_->send(req, sink);
    app::HttpRequest local = req;
    local.url = "http://127.0.0.1:" + std::to_string(port_) + std::string(rest.substr(end));
    local.headers.emplace_back("Host", std::string(authority));
    return inner_->send(local, sink);
  }

 private:
  std::shared_ptr<app::HttpClient> inner_;
  std::vector<std::string> hosts_;
  std::uint16_t port_;
};

class LoopbackFactory final : public app::HttpClientFactory {
 public:
  LoopbackFactory(std::vector<std::string> hosts, std::uint16_t port) : hosts_(std::move(hosts)), port_(port) {}

  std::shared_ptr<app::HttpClient> make(const app::HttpClientOptions& options) override {
    auto inner = system_->make(options);
    if (!inner) return nullptr;
    return std::make_shared<LoopbackClient>(std::move(inner), hosts_, port_);
  }

 private:
  std::unique_ptr<app::HttpClientFactory> system_ = app::make_system_http_factory();
  std::vector<std::string> hosts_;
  std::uint16_t port_;
};

}  // namespace

std::unique_ptr<app::HttpClientFactory> FakeService::client_factory_to(std::uint16_t port) const {
  return std::make_unique<LoopbackFactory>(hosts_, port);
}

#else

app::CurlTestRouting FakeService::routing() const {
  app::CurlTestRouting r;
  // This is curl's connect-to form, host:port:target:target port; the empty second field matches
  // any port. The URL keeps its host, so the certificate is still checked against that name.
  for (const auto& h : hosts_) r.connect_to.push_back(h + "::127.0.0.1:" + std::to_string(port_));
  r.ca_file = ca_file_.string();
  return r;
}

std::unique_ptr<app::HttpClientFactory> FakeService::client_factory_to(std::uint16_t port) const {
  // Starts from routing() for its CA file and replaces the targets, since the port asked for may
  // differ from this server's own.
  app::CurlTestRouting r = routing();
  r.connect_to.clear();
  for (const auto& h : hosts_) r.connect_to.push_back(h + "::127.0.0.1:" + std::to_string(port));
  return app::make_curl_http_factory(std::move(r));
}

#endif

}  // namespace tovan::testing
