#include "tovan/core/update.hpp"

#include <gcrypt.h>

#include <gtest/gtest.h>

#include "../support/base64.hpp"
#include "../support/minisign_tool.hpp"

namespace tovan::update {
namespace {

using testing::MinisignTool;
using K = UpdateError::Kind;

// One key pair for the whole suite (making one runs the real tool), and a
// second one whose signatures must never pass with the first one's key.
class Signed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tool_ = new MinisignTool("main");
    other_ = new MinisignTool("other");
  }
  static void TearDownTestSuite() {
    delete tool_;
    delete other_;
  }
  static minisign::PublicKey key() { return *load_trusted_key(tool_->public_key_file); }
  static MinisignTool* tool_;
  static MinisignTool* other_;
};
MinisignTool* Signed::tool_ = nullptr;
MinisignTool* Signed::other_ = nullptr;

std::string replace_line(std::string text, std::size_t index, const std::string& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string crlf(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string wrapped_base64(const std::string& s, std::size_t width) {
  const std::string b = test::base64(s);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += width) out += b.substr(i, width) + "\n";
  return out;
}

TEST_F(Signed, KeyTextFormsAllLoadTheSameKey) {
  const std::string file = tool_->public_key_file;
  const std::string forms[] = {
      file,
      crlf(file),
      test::base64(file),  // the build setting's one-line form
      wrapped_base64(file, 20),
      "# release key\n" + file,
      "  # note\r\n" + file + "# trailing note\n",
  };
  // minisign writes the key ID without leading zeros, so the length varies.
  EXPECT_EQ(test::base64(file).find_first_of("\r\n"), std::string::npos);
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    const auto k = load_trusted_key(text);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, key());
  }
}

TEST_F(Signed, KeyTextsThatYieldNoKey) {
  const std::string file = tool_->public_key_file;
  const std::string b64 = test::base64(file);
  const std::string no_key[] = {
      "",
      "   \n",
      "# only a note\n",
      b64.substr(0, b64.size() - 1),                       // padding missing
      "untrusted comment: minisign public key\n",          // no key line
      "untrusted comment: x\nnot base64!\n",
      replace_line(file, 1, line_of(file, 1).substr(4)),  // key line cut short
      "RWSRbqxclov1KSutpFAIE6pr9fJf8XiWrJ210B9YnhJLeFIr9jzGYlL6",  // bare key line, no comment
  };
  for (const auto& text : no_key) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(load_trusted_key(text).has_value());
  }
  // A placeholder build verifies nothing: every check says so, before any cap.
  const std::string huge(kMaxManifestBody + 1, ' ');
  EXPECT_EQ(validate_manifest(std::nullopt, huge, "").error().kind, K::NoKey);
  EXPECT_EQ(update_error_text(validate_manifest(std::nullopt, "{}", "").error()),
            "no trusted key (placeholder build)");
  Manifest m;
  EXPECT_EQ(check_installer(std::nullopt, m, "x", "").error().kind, K::NoKey);
}

TEST_F(Signed, SignatureForms) {
  const std::string data = "installer bytes\n";
  const std::string sig = tool_->sign(data);
  const std::string legacy = tool_->sign(data, "timestamp:2\tfile:legacy", true);
  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    std::optional<K> error;
  };
  std::string padded_b64 = test::base64(sig);
  const Case cases[] = {
      {"pre-hashed", data, sig, std::nullopt},
      {"legacy", data, legacy, std::nullopt},
      {"CR LF line ends", data, crlf(sig), std::nullopt},
      {"base64 over several lines", data, wrapped_base64(sig, 64), std::nullopt},
      {"base64 with surrounding space", data, "  " + padded_b64 + "\r\n", std::nullopt},
      {"base64 without its padding", data, padded_b64.substr(0, padded_b64.find('=')), K::BadSignature},
      {"one byte of data changed", data + " ", sig, K::BadSignature},
      {"signature of another file", data, tool_->sign("other bytes"), K::BadSignature},
      {"another key's signature", data, other_->sign(data), K::BadSignature},
      {"trusted comment changed", data, replace_line(sig, 2, "trusted comment: timestamp:9 file:test"),
       K::BadSignature},
      {"signature line truncated", data, replace_line(sig, 1, line_of(sig, 1).substr(0, 40)), K::BadSignature},
      {"signature line padded", data, replace_line(sig, 1, line_of(sig, 1) + "AAAA"), K::BadSignature},
      {"global signature missing", data, sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), K::BadSignature},
      {"no comment line", data, sig.substr(sig.find('\n') + 1), K::BadSignature},
      {"empty", data, "", K::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = verify_signature(key(), c.data, c.sig);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST_F(Signed, SignatureTextCap) {
  const std::string data = "x";
  const std::string sig = tool_->sign(data);
  // Trailing white space is trimmed away, so only the cap itself decides.
  const std::string at_cap = sig + std::string(minisign::kMaxSignatureText - sig.size(), '\n');
  EXPECT_TRUE(verify_signature(key(), data, at_cap).has_value());
  EXPECT_EQ(verify_signature(key(), data, at_cap + "\n").error().kind, K::TooLarge);
  EXPECT_EQ(update_error_text({K::TooLarge, {}}), "too large");
}

// ---------------------------------------------------------------- manifest

std::string manifest_json(const std::string& version = "1.2.0", const std::string& extra = "",
                          const std::string& installer_extra = "") {
  const std::string shown = version.starts_with('v') ? version.substr(1) : version;
  const std::string name = "Morvek_" + shown + "_x64-setup.exe";
  return R"({"schema":1,"product":"morvek","version":")" + version +
         R"(","channel":"stable","rollout":50,"min_supported":null,"allow_downgrades":false,)"
         R"("pub_date":"2026-12-01","notes":"fixes",)" +
         extra + R"("installer":{"name":")" + name + R"(","size":1000,"sha256":")" + std::string(64, 'a') +
         R"(","sig":")" + name + R"(.sig")" + installer_extra + "}}";
}

std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST_F(Signed, GoodManifestReadsAsWritten) {
  const std::string body = manifest_json("v1.2.0", R"("unknown":[1,{"a":2}],)", R"(,"extra":true)");
  const auto m = validate_manifest(key(), body, tool_->sign(body));
  ASSERT_TRUE(m.has_value()) << update_error_text(m.error());
  EXPECT_EQ(m->version, "v1.2.0");  // kept as written; consumers parse it again
  EXPECT_EQ(m->rollout, 50);
  EXPECT_EQ(m->pub_date, "2026-12-01");
  EXPECT_EQ(m->notes, "fixes");
  EXPECT_FALSE(m->min_supported.has_value());
  EXPECT_EQ(m->installer.name, "Morvek_1.2.0_x64-setup.exe");
  EXPECT_EQ(m->installer.size, 1000u);
}

TEST_F(Signed, ManifestRules) {
  const std::string good = manifest_json();
  const std::string name = "Morvek_1.2.0_x64-setup.exe";
  struct Case {
    const char* name;
    std::string body;
    std::string rule;  // empty: accepted
  };
  const Case cases[] = {
      {"rollout 100", with(good, R"("rollout":50)", R"("rollout":100)"), ""},
      {"rollout 101", with(good, R"("rollout":50)", R"("rollout":101)"), "rollout/channel"},
      {"rollout 256", with(good, R"("rollout":50)", R"("rollout":256)"), "json"},
      {"rollout -1", with(good, R"("rollout":50)", R"("rollout":-1)"), "json"},
      {"rollout 50.0", with(good, R"("rollout":50)", R"("rollout":50.0)"), "json"},
      {"schema 2", with(good, R"("schema":1)", R"("schema":2)"), "schema"},
      {"product capitalised", with(good, R"("morvek")", R"("Morvek")"), "schema"},
      {"allow_downgrades missing", with(good, R"("allow_downgrades":false,)", ""), "json"},
      {"allow_downgrades true", with(good, R"("allow_downgrades":false)", R"("allow_downgrades":true)"),
       "allow_downgrades"},
      {"empty channel", with(good, R"("channel":"stable")", R"("channel":"")"), "rollout/channel"},
      {"notes missing", with(good, R"("notes":"fixes",)", ""), ""},
      {"notes null", with(good, R"("notes":"fixes")", R"("notes":null)"), "json"},
      {"pub_date missing", with(good, R"("pub_date":"2026-12-01",)", ""), ""},
      {"min_supported missing", with(good, R"("min_supported":null,)", ""), ""},
      {"min_supported bad", with(good, R"("min_supported":null)", R"("min_supported":"1.2")"), "min_supported"},
      {"key twice", with(good, R"("schema":1,)", R"("schema":1,"schema":1,)"), "json"},
      {"key twice in installer", with(good, R"("size":1000)", R"("size":1000,"size":1000)"), "json"},
      {"trailing text", good + "x", "json"},
      {"not an object", "[1]", "json"},
      {"version unreadable", with(with(good, "1.2.0", "1.2"), "1.2.0", "1.2"), "version"},
      {"wrong name", with(good, R"("name":")" + name, R"("name":"Setup.exe)"), "installer name"},
      {"wrong sig name", with(good, name + ".sig", name + ".minisig"), "installer name"},
      {"size 0", with(good, R"("size":1000)", R"("size":0)"), "installer size"},
      {"size at the cap", with(good, R"("size":1000)", R"("size":125829120)"), ""},
      {"size above the cap", with(good, R"("size":1000)", R"("size":125829121)"), "installer size"},
      {"sha256 upper case", with(good, std::string(64, 'a'), "A" + std::string(63, 'a')), "installer sha256"},
      {"sha256 63 characters", with(good, std::string(64, 'a'), std::string(63, 'a')), "installer sha256"},
      {"sha256 65 characters", with(good, std::string(64, 'a'), std::string(65, 'a')), "installer sha256"},
      {"installer missing a field", with(good, R"("size":1000,)", ""), "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = validate_manifest(key(), c.body, tool_->sign(c.body));
    if (c.rule.empty()) {
      EXPECT_TRUE(m.has_value()) << update_error_text(m.error());
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), (UpdateError{K::BadManifest, c.rule}));
      EXPECT_EQ(update_error_text(m.error()), "bad manifest: " + c.rule);
    }
  }
}

TEST_F(Signed, InstallerNameFollowsTheDisplayForm) {
  // A v written before the version is not part of the file name.
  const std::string body = with(with(manifest_json(), R"("version":"1.2.0")", R"("version":"v1.2.0")"),
                                R"("name":"Morvek_1.2.0)", R"("name":"Morvek_v1.2.0)");
  EXPECT_EQ(validate_manifest(key(), body, tool_->sign(body)).error(), (UpdateError{K::BadManifest, "installer name"}));
}

TEST_F(Signed, ManifestBodyCapAndSignatureComeFirst) {
  std::string body = manifest_json();
  body += std::string(kMaxManifestBody - body.size(), ' ');
  EXPECT_TRUE(validate_manifest(key(), body, tool_->sign(body)).has_value());
  const std::string over = body + " ";
  EXPECT_EQ(validate_manifest(key(), over, "not even a signature").error().kind, K::TooLarge);
  // Bytes that differ from the signed ones, even by white space, never get read.
  EXPECT_EQ(validate_manifest(key(), body.substr(1), tool_->sign(body)).error().kind, K::BadSignature);
  const std::string junk = "{not json";
  EXPECT_EQ(validate_manifest(key(), junk, tool_->sign(junk)).error(), (UpdateError{K::BadManifest, "json"}));
}

TEST_F(Signed, InstallerCheckOrder) {
  const std::string bytes = "the installer";
  Manifest m;
  m.installer.size = bytes.size();
  m.installer.sha256 = digest_hex(bytes);
  const std::string sig = tool_->sign(bytes);
  EXPECT_TRUE(check_installer(key(), m, bytes, sig).has_value());

  Manifest wrong_hash = m;
  wrong_hash.installer.sha256 = std::string(64, '0');
  EXPECT_EQ(check_installer(key(), wrong_hash, bytes, sig).error().kind, K::Hash);
  EXPECT_EQ(update_error_text({K::Hash, {}}), "installer hash mismatch");

  Manifest wrong_size = m;
  wrong_size.installer.size = bytes.size() + 1;
  EXPECT_EQ(check_installer(key(), wrong_size, bytes, sig).error().kind, K::Size);
  EXPECT_EQ(update_error_text({K::Size, {}}), "installer size mismatch");
  // The signature is checked before anything else.
  EXPECT_EQ(check_installer(key(), wrong_size, bytes, other_->sign(bytes)).error().kind, K::BadSignature);
}

// ---------------------------------------------------------------- versions

TEST(UpdateVersion, ParseAndDisplay) {
  const std::pair<const char*, const char*> good[] = {
      {"1.2.3", "1.2.3"},          {"v1.2.3", "1.2.3"},   {"vv2.0.0", "2.0.0"},
      {"  1.2.3 \t", "1.2.3"},     {" 2.0.0-rc.1 ", "2.0.0-rc.1"}, {"1.2.3-0", "1.2.3-0"},
      {"1.2.3-x-y", "1.2.3-x-y"}, {"1.2.3-rc.01", "1.2.3-rc.01"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& [text, shown] : good) {
    SCOPED_TRACE(text);
    const auto v = parse_version(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(format_version(*v), shown);
  }
  const char* bad[] = {"1.2",         "1.2.3.4", "1.2.",   "01.2.3",      "1.02.3", "1.2.3+build",
                       "1.2.3-",      "1.2.3-rc..1", "V2.0.0", "18446744073709551616.0.0", "",
                       "1.2.3-rc_1", "1.-2.3", "+1.2.3", "1.2.3 -rc"};
  for (const char* text : bad) EXPECT_FALSE(parse_version(text).has_value()) << text;
}

TEST(UpdateVersion, Order) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.1.4", "1.2.0-rc.1", "1.2.0-rc.1.1",
                             "1.2.0", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = *parse_version(ascending[i]);
    const auto b = *parse_version(ascending[i + 1]);
    EXPECT_TRUE(compare_versions(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare_versions(*parse_version("1.2.0-rc.01"), *parse_version("1.2.0-rc.1")) == 0);
  EXPECT_TRUE(compare_versions(*parse_version("v1.2.0"), *parse_version("1.2.0")) == 0);
}

// ---------------------------------------------------------------- decision

TEST(UpdateDecisionTable, FirstMatchingRowDecides) {
  const Version own = *parse_version("1.1.4");
  auto manifest = [](const char* version, const char* channel, int rollout, std::optional<std::string> min = {}) {
    Manifest m;
    m.version = version;
    m.channel = channel;
    m.rollout = static_cast<std::uint8_t>(rollout);
    m.min_supported = std::move(min);
    return m;
  };
  struct Case {
    const char* name;
    Manifest m;
    std::optional<const char*> highest;
    unsigned bucket;
    UpdateDecision expected;
  };
  using D = UpdateDecision;
  const Case cases[] = {
      {"newer on another channel", manifest("9.0.0", "beta", 100), {}, 0, D::OtherChannel},
      {"channel compared exactly", manifest("9.0.0", "Stable", 100), {}, 0, D::OtherChannel},
      {"same version", manifest("1.1.4", "stable", 100), {}, 0, D::UpToDate},
      {"older version", manifest("1.1.3", "stable", 100), {}, 0, D::UpToDate},
      {"rolled back below highest seen", manifest("1.2.0", "stable", 100), "1.3.0", 0, D::BelowHighestSeen},
      {"highest seen equal", manifest("1.2.0", "stable", 100), "1.2.0", 0, D::Offer},
      {"own version below min_supported", manifest("1.2.0", "stable", 100, "1.1.5"), {}, 0, D::ManualOnly},
      {"own version at min_supported", manifest("1.2.0", "stable", 100, "1.1.4"), {}, 0, D::Offer},
      {"unreadable min_supported counts as absent", manifest("1.2.0", "stable", 100, "x"), {}, 0, D::Offer},
      {"bucket just inside", manifest("1.2.0", "stable", 50), {}, 49, D::Offer},
      {"bucket at the rollout", manifest("1.2.0", "stable", 50), {}, 50, D::OutsideRollout},
      {"rollout 0 offers nobody", manifest("1.2.0", "stable", 0), {}, 0, D::OutsideRollout},
      {"rollout 100 offers everybody", manifest("1.2.0", "stable", 100), {}, 99, D::Offer},
      {"pre-release above own", manifest("1.2.0-rc.1", "stable", 100), {}, 0, D::Offer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Version> highest;
    if (c.highest) highest = parse_version(*c.highest);
    EXPECT_EQ(update_decision_name(update_decision(c.m, own, highest, kChannel, c.bucket)),
              update_decision_name(c.expected));
  }
}

TEST(UpdateDecisionTable, HighestSeenOnlyGrows) {
  Manifest m;
  m.version = "v1.2.0";
  EXPECT_EQ(format_version(highest_seen_version(m, std::nullopt)), "1.2.0");
  EXPECT_EQ(format_version(highest_seen_version(m, parse_version("1.1.0"))), "1.2.0");
  EXPECT_EQ(format_version(highest_seen_version(m, parse_version("1.3.0"))), "1.3.0");
}

TEST(UpdateDecisionTable, RolloutBucketIsTheDigestPrefixModuloHundred) {
  for (const std::string id : {"00000000000000000000000000000000", "0123456789abcdef0123456789abcdef",
                               "ffffffffffffffffffffffffffffffff", ""}) {
    const std::string input = "morvek-rollout:" + id;
    unsigned char d[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, d, input.data(), input.size());
    EXPECT_EQ(rollout_bucket(id), ((unsigned{d[0]} << 8) | d[1]) % 100) << id;
  }
}

// ---------------------------------------------------------------- sources

TEST(UpdateSources, AddressesAndHosts) {
  const auto sources = update_sources("https://mirror.example/morvek-updates//", "acct/morvek-releases");
  ASSERT_EQ(sources.size(), 2u);
  const auto& owner = sources[0];
  const auto& github = sources[1];
  EXPECT_EQ(owner.label, "owner");
  EXPECT_EQ(github.label, "github");
  EXPECT_EQ(manifest_url(owner, "stable"), "https://mirror.example/morvek-updates/stable/manifest.json");
  EXPECT_EQ(installer_url(owner, "v1.2.0", "Morvek_1.2.0_x64-setup.exe"),
            "https://mirror.example/morvek-updates/files/Morvek_1.2.0_x64-setup.exe");
  const std::string repo = "https://" + std::string(kCodeHost) + "/acct/morvek-releases";
  EXPECT_EQ(manifest_url(github, "stable"), repo + "/releases/latest/download/manifest.json");
  EXPECT_EQ(installer_url(github, "v1.2.0", "f.exe"), repo + "/releases/download/vv1.2.0/f.exe");
  EXPECT_EQ(source_host(owner), "mirror.example");
  EXPECT_EQ(source_host(github), kCodeHost);
  EXPECT_EQ(source_host(UpdateSource{Mirror{"https://https://h:8443/x"}, {}, "m", 0, true}), "h");

  auto reordered = sources;
  reordered[0].priority = 2;
  reordered.push_back(UpdateSource{Mirror{"https://off"}, {}, "off", 0, false});
  const auto order = enabled_sources_by_priority(reordered);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].label, "github");
  EXPECT_EQ(order[1].label, "owner");
}

TEST(UpdateSources, Redirects) {
  const auto sources = update_sources("https://mirror.example/u", "acct/r");
  const auto& owner = sources[0];
  const auto& github = sources[1];
  const std::string asset = std::string(kReleaseAssetHosts[0]);
  struct Case {
    const UpdateSource* source;
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {&owner, "https://mirror.example/u/files/x", true},
      {&owner, "https://MIRROR.Example/x", true},
      {&owner, "https://mirror.example:443/x", true},
      {&owner, "https://mirror.example?x", true},
      {&owner, "http://mirror.example/x", false},
      {&owner, "HTTPS://mirror.example/x", false},
      {&owner, "https://user@mirror.example/x", false},
      {&owner, "https://mirror.example@evil.example/x", false},
      // User-info in any form: the host after the at sign is the one a URL
      // reader connects to.
      {&owner, "https://mirror.example:443@evil.example/x", false},
      {&owner, "https://mirror.example:443@mirror.example/x", false},
      {&owner, "https://user:pw@mirror.example/x", false},
      {&owner, "https://mirror.example%40evil.example/x", false},
      {&owner, "https://mirror.example%2f@evil.example/x", false},
      {&owner, "https://mirror.example\\@evil.example/x", false},
      {&owner, "https://mirror.example\\.evil.example/x", false},
      {&owner, "https://evil.example\\@mirror.example/x", false},
      {&owner, "https://mirror.example/x\\y", false},
      {&owner, "https://mirror.example:4x3/x", false},
      {&owner, "https://mirror.example /x", false},
      {&owner, "https://mirror.example#@evil.example", true},
      {&owner, "https://mirror.example/@evil.example", true},
      {&owner, "https://mirror.example/x?u=a@b", true},
      {&owner, "https:///x", false},
      {&owner, "https://" + std::string(kCodeHost) + "/x", false},
      {&github, "https://" + asset + "/file", true},
      {&github, "https://" + std::string(kCodeHost) + "/acct", true},
      {&github, "https://mirror.example/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_allowed(*c.source, c.target), c.allowed) << c.target;
}

TEST(UpdateSources, RedirectTargetsReadAgainstTheRequest) {
  const std::string base = "https://mirror.example/u/files/x.exe?t=1#top";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://mirror.example/y", "https://mirror.example/y"},
      {"HTTPS://Mirror.example/y", "https://Mirror.example/y"},
      {" /releases/x ", "https://mirror.example/releases/x"},
      {"/a/./b/../c", "https://mirror.example/a/c"},
      {"/a/b/..", "https://mirror.example/a/"},
      {"/../../x", "https://mirror.example/x"},
      {"y.exe", "https://mirror.example/u/files/y.exe"},
      {"../v2/", "https://mirror.example/u/v2/"},
      {"./?s=2", "https://mirror.example/u/files/?s=2"},
      {"?s=2", "https://mirror.example/u/files/x.exe?s=2"},
      {"//other.example/z", "https://other.example/z"},
      {"/z#frag", "https://mirror.example/z"},
      {"http://mirror.example/y", "http://mirror.example/y"},
      {"", std::nullopt},
      {"#only", std::nullopt},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(resolve_redirect(base, location), want) << location;
  EXPECT_EQ(resolve_redirect("https://mirror.example", "a"), "https://mirror.example/a");
  EXPECT_EQ(resolve_redirect("not an address", "/a"), std::nullopt);
}

TEST(UpdateDownloads, RangeAnswers) {
  using R = RangeAnswer;
  struct Case {
    std::uint16_t status;
    std::optional<std::string> range;
    R expected;
  };
  const Case cases[] = {
      {206, "bytes 1000-4999/5000", R::Append},
      {206, " bytes 1000-4999/*  ", R::Append},
      {206, "bytes 1000-4999", R::Append},
      {206, "bytes +1000-4999/+5000", R::Append},
      {206, "bytes  1000 -4999/ 5000", R::Append},
      {206, "bytes 999-4999/5000", R::Fail},
      {206, "bytes 1000-4999/5001", R::Fail},
      {206, "bytes 1000-4999/abc", R::Fail},
      {206, "Bytes 1000-4999/5000", R::Fail},
      {206, "bytes", R::Fail},
      {206, std::nullopt, R::Fail},
      {200, std::nullopt, R::StartAgain},
      {416, "bytes */5000", R::Fail},
      {302, std::nullopt, R::Fail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_range_response(c.status, c.range, 1000, 5000), c.expected)
        << c.status << " " << c.range.value_or("(none)");
  }
}

}  // namespace
}  // namespace tovan::update
