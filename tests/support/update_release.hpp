#pragma once
// A release as the update sources publish it: installer bytes, a manifest
// and both signatures made by the real minisign tool, and the routes that
// serve it from a FakeHttp.

#include <string>

#include <fmt/format.h>

#include "fake_http.hpp"
#include "minisign_tool.hpp"
#include "tovan/core/update.hpp"

namespace tovan::testing {

// One key pair for the whole test program: minisign is slow to make keys.
inline const MinisignTool& release_key() {
  static const MinisignTool tool("release");
  return tool;
}
inline const MinisignTool& stranger_key() {
  static const MinisignTool tool("stranger");
  return tool;
}

inline std::string installer_bytes(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return out;
}

struct Release {
  std::string version;
  std::string installer;
  std::string manifest;
  std::string manifest_sig;
  std::string installer_sig;

  std::string name() const { return "Morvek_" + version + "_x64-setup.exe"; }
};

// `fields` goes into the manifest object as written, after the usual ones
// (a later duplicate would break it, so only extra keys belong there).
inline Release make_release(const std::string& version, std::string installer,
                            const std::string& sha256_override = {}, int schema = 1,
                            const MinisignTool& signer = release_key()) {
  Release r{version, std::move(installer), {}, {}, {}};
  const std::string sha = sha256_override.empty() ? update::digest_hex(r.installer) : sha256_override;
  r.manifest = fmt::format(
      R"({{"schema":{},"product":"morvek","version":"{}","channel":"stable","rollout":100,)"
      R"("allow_downgrades":false,"installer":{{"name":"{}","size":{},"sha256":"{}","sig":"{}.sig"}}}})",
      schema, version, r.name(), r.installer.size(), sha, r.name());
  r.manifest_sig = signer.sign(r.manifest);
  r.installer_sig = signer.sign(r.installer);
  return r;
}

inline std::string manifest_sig_url(const update::UpdateSource& s) {
  return update::manifest_url(s, update::kChannel) + ".minisig";
}
inline std::string installer_url_of(const update::UpdateSource& s, const Release& r) {
  return update::installer_url(s, r.version, r.name());
}

// Every file of the release on `source`, answered whole.
inline void publish(FakeHttp& http, const update::UpdateSource& source, const Release& r) {
  http.on(update::manifest_url(source, update::kChannel), FakeHttpReply::ok(r.manifest));
  http.on(manifest_sig_url(source), FakeHttpReply::ok(r.manifest_sig));
  http.on(update::installer_url(source, r.version, r.name() + ".sig"), FakeHttpReply::ok(r.installer_sig));
  http.on(installer_url_of(source, r), FakeHttpReply::ok(r.installer));
}

}  // namespace tovan::testing
