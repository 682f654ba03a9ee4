/*
 * Each desk puts its handlers on a FakeService through install. A handler first takes a scripted
 * reply if one is queued and otherwise calls the desk's answer, which keeps its state under a
 * mutex so that a test can read copies of it while requests are served. In the trial desk an
 * address goes from send-code to pending, and verify turns it into an account whose new ID gets a
 * subscription on the same service. The report desk knows just the IDs given to add_id and keeps
 * the bodies that pass its checks. The handlers hold a pointer to their desk, so it must live as
 * long as the service can call them.
 */
#pragma once
// The service's trial sign-up desk and report intake for the fake service:
// routes that behave like the real ones (codes by "mail", signatures
// checked, the service's own clock), plus scripted answers that take over
// a path for the next requests.

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/http_date.hpp"
#include "fake_service.hpp"

namespace tovan::testing {

// Answers queued for a path win over the desk's own behaviour.
class ScriptedPaths {
 public:
  // Replies for one path are handed out in the order they were scripted, one per request.
  void script(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mu_);
    queued_[path].push_back(std::move(reply));
  }
  // Gives nullopt when nothing is queued, which sends the caller back to its own behaviour. Unlike
  // script_sub, the last reply does not repeat: after two scripted replies the third request gets
  // the desk's answer.
  std::optional<FakeReply> take(const std::string& path) {
    std::lock_guard lock(mu_);
    auto& q = queued_[path];
    if (q.empty()) return std::nullopt;
    FakeReply r = std::move(q.front());
    q.pop_front();
    return r;
  }

 private:
  // Separate from the desks' own mutex; the handlers call take before answer locks that one, so
  // the two are not held together.
  std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>> queued_;
};

inline FakeReply json_reply(int status, const nlohmann::json& body) {
  return FakeReply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

struct Mail {
  std::string to;
  std::string text;  // an e-mail code, or the service ID
};

// /api/trial/...: a captcha, e-mail codes, a new service ID per address, the
// lost ID sent again.
class FakeTrialDesk {
 public:
  static constexpr const char* kPrefix = "/api/trial/";
  // The captcha and code are fixed and public, so a test can send the right answer, or change them
  // before it starts making requests; they are read without the lock in places.
  std::string captcha_id = "cap-1";
  std::string captcha_answer = "7K2P";
  std::string code = "123456";
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><text>7K2P</text></svg>";

  // Keeps the service for later, as verify has to add a subscription to it. Each handler copies
  // its short path p, the same key that script, bodies and answer use, for example
  // "resend-id/verify" without the prefix.
  void install(FakeService& service) {
    service_ = &service;
    for (const char* path : {"status", "captcha", "send-code", "verify", "resend-id/send-code", "resend-id/verify"}) {
      const std::string p = path;
      const std::string method = p == "status" ? "GET" : "POST";
      service.route(method, kPrefix + p, [this, p](const FakeRequest& r) {
        // A scripted reply ends the request here, so its body is not recorded and no mail, pending
        // address or account comes of it.
        if (auto scripted = scripted_.take(p)) return *scripted;
        return answer(p, r);
      });
    }
  }
  void script(const std::string& path, FakeReply reply) { scripted_.script(path, std::move(reply)); }

  // Returns a copy made under the lock, so the caller can walk it while further requests add mail.
  std::vector<Mail> mailbox() const {
    std::lock_guard lock(mu_);
    return mailbox_;
  }
  // The JSON bodies the desk received, by path, in order.
  std::vector<nlohmann::json> bodies(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(path);
    return it == bodies_.end() ? std::vector<nlohmann::json>{} : it->second;
  }

 private:
  // Handles the two paths that need no body first, then the four that must carry an e-mail
  // address. From the lock on, a whole request is handled as one step, so two requests for one
  // address cannot mix.
  FakeReply answer(const std::string& path, const FakeRequest& r) {
    if (path == "status") return json_reply(200, {{"ok", true}, {"open", true}, {"sms_required", false}, {"days", 3}, {"quota_gb", 20}});
    if (path == "captcha") return json_reply(200, {{"ok", true}, {"id", captcha_id}, {"svg", svg}});
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
      return json_reply(400, {{"ok", false}, {"error", "bad_request"}});
    }
    const std::string email = body["email"];
    std::lock_guard lock(mu_);
    // Recorded before the captcha and code checks, so bodies also shows requests that are then
    // refused with captcha_wrong, no_account or code_wrong.
    bodies_[path].push_back(body);
    const bool resend = path.starts_with("resend-id/");
    if (path.ends_with("send-code")) {
      const bool captcha_given = body.contains("captcha_id");
      // Resending an ID always needs the right captcha. A sign-up may leave the captcha out, but
      // once it sends captcha_id both fields must match.
      if ((resend || captcha_given) && (body.value("captcha_id", "") != captcha_id ||
                                        body.value("captcha_answer", "") != captcha_answer)) {
        return json_reply(400, {{"ok", false}, {"error", "captcha_wrong"}});
      }
      if (resend && !accounts_.contains(email)) return json_reply(404, {{"ok", false}, {"error", "no_account"}});
      mailbox_.push_back({email, code});
      pending_.insert(email);
      return json_reply(200, {{"ok", true}, {"email_masked", email.substr(0, 1) + "***" + email.substr(email.find('@'))},
                              {"cooldown_s", 60}, {"ttl_s", 600}, {"sms", false}});
    }
    // The code counts only for an address that asked for one. A wrong code leaves the address
    // pending, so the client can try again.
    if (!pending_.contains(email) || body.value("email_code", "") != code) {
      return json_reply(400, {{"ok", false}, {"error", "code_wrong"}});
    }
    // A right code is used up here, even when the sign-up then ends in already_claimed; another
    // verify needs a new send-code.
    pending_.erase(email);
    if (!resend) {
      if (accounts_.contains(email)) return json_reply(409, {{"ok", false}, {"error", "already_claimed"}});
      char id[17];
      // Twelve fixed characters and four hex digits make 16, and the terminating NUL fills the 17.
      // The number is the count of accounts before this one, so the first ID ends in 0000, the
      // second in 0001 and the eleventh in 000a.
      std::snprintf(id, sizeof id, "a1b2c3d4e5f6%04x", static_cast<unsigned>(accounts_.size()));
      accounts_[email] = id;
      if (service_) {
        // The new ID works as a subscription at once. Its total is 20 * 1024^3 = 21474836480
        // bytes, the 20 GB that status offers.
        service_->script_sub(id, {FakeReply{200, {{"subscription-userinfo", "upload=0; download=0; total=21474836480"}},
                                            "vless://11111111-2222-3333-4444-555555555555@198.51.100.4:443#trial"}});
      }
    }
    // Both flows end by mailing the ID: the one just made, or for a resend the one stored at
    // sign-up.
    mailbox_.push_back({email, accounts_.at(email)});
    return json_reply(200, {{"ok", true}, {"mail_sent", true}, {"expires_at", 1'900'000'000}});
  }

  FakeService* service_ = nullptr;
  ScriptedPaths scripted_;
  mutable std::mutex mu_;
  std::vector<Mail> mailbox_;
  // Addresses that were sent a code and have not yet used it.
  std::set<std::string> pending_;
  std::map<std::string, std::string> accounts_;  // e-mail -> service ID
  std::map<std::string, std::vector<nlohmann::json>> bodies_;
};

// POST /tovan/report: the sender is known by the hash of its service ID, the
// signature is checked, and a time stamp more than five minutes from the
// service's clock is refused with the service's Date.
class FakeReportDesk {
 public:
  static constexpr const char* kPath = "/tovan/report";
  // The service's clock, as an offset from the machine's.
  std::chrono::seconds clock_ahead{0};

  void install(FakeService& service) {
    service.route("POST", kPath, [this](const FakeRequest& r) {
      if (auto scripted = scripted_.take(kPath)) return *scripted;
      return answer(r);
    });
  }
  // Reports signed with an ID that was not added here get 401, so a test adds its ID before it
  // sends.
  void add_id(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  void script(FakeReply reply) { scripted_.script(kPath, std::move(reply)); }
  // The bodies of the reports accepted.
  std::vector<std::string> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Lower-case, high half of each byte first, so 0x3f gives "3f"; the header values are compared
  // with this text exactly.
  static std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
    }
    return out;
  }
#ifdef _WIN32
  // The system's CNG, as the Windows build has no OpenSSL: the check stays
  // apart from the library the product signs with. An empty key: a plain hash.
  static std::string cng_sha256_hex(const std::string& key, const std::string& text) {
    // Both handles start null and each step runs only if the one before succeeded, so the clean-up
    // releases just what was opened, the hash before its provider.
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char md[32] = {};
    auto bytes = [](const std::string& s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); };
    bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                          key.empty() ? 0 : BCRYPT_ALG_HANDLE_HMAC_FLAG) == 0;
    ok = ok && BCryptCreateHash(alg, &hash, nullptr, 0, key.empty() ? nullptr : bytes(key),
                                static_cast<ULONG>(key.size()), 0) == 0;
    ok = ok && BCryptHashData(hash, bytes(text), static_cast<ULONG>(text.size()), 0) == 0;
    ok = ok && BCryptFinishHash(hash, md, sizeof md, 0) == 0;
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    return ok ? hex(md, sizeof md) : std::string();
  }
  static std::string sha256_hex(const std::string& text) { return cng_sha256_hex({}, text); }
  static std::string hmac_hex(const std::string& key, const std::string& text) { return cng_sha256_hex(key, text); }
#else
  static std::string sha256_hex(const std::string& text) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
  }
  static std::string hmac_hex(const std::string& key, const std::string& text) {
    unsigned char md[32];
    std::size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, sizeof md, &n);
    return hex(md, n);
  }
#endif

 private:
  // Checks the sender and signature first and the time stamp second, so "stale" is answered only
  // to a correctly signed report. Every answer carries the Date, from which a client can work out
  // its clock error.
  FakeReply answer(const FakeRequest& r) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                         clock_ahead)
            .count();
    const HttpHeaders date{{"Date", http_date(now)}};
    std::lock_guard lock(mu_);
    const std::string* id = nullptr;
    for (const auto& known : ids_) {
      // The header holds a hash and not the ID, so each known ID is hashed with the same prefix
      // until the sender's is found. The pointer into ids_ stays valid because the lock is held to
      // the end.
      if (sha256_hex("tovan-report:" + known) == r.header("X-Tovan-Id")) id = &known;
    }
    const std::string ts = r.header("X-Tovan-Ts");
    if (!id || r.header("Content-Type") != "application/json" ||
        hmac_hex(*id, "v1\n" + ts + "\n" + r.body) != r.header("X-Tovan-Sig")) {
      return FakeReply{401, date, "bad signature"};
    }
    std::int64_t stamp = 0;
    const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), stamp);
    // The whole header must be a number: empty text or "12x" is refused as stale. The limits are
    // inclusive, so with now at 1000 the stamps 700 to 1300 pass and 699 does not.
    if (ec != std::errc{} || end != ts.data() + ts.size() || stamp < now - 300 || stamp > now + 300) return FakeReply{401, date, "stale"};
    accepted_.push_back(r.body);
    return FakeReply{204, date, ""};
  }

  ScriptedPaths scripted_;
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  std::vector<std::string> accepted_;
};

}  // namespace tovan::testing
