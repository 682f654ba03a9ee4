#pragma once
// Keys and signatures made by the real minisign program, so the verifier is
// checked against what the release tooling writes, not against our own idea
// of the format.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "temp_dir.hpp"

namespace tovan::testing {

class MinisignTool {
 public:
  // A fresh key pair in its own folder (name tells several pairs apart).
  explicit MinisignTool(const std::string& name) : dir_(folder_.path / name) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -p " + q(dir_ / "key.pub") + " -s " + q(dir_ / "key.sec"));
    public_key_file = slurp(dir_ / "key.pub");
  }
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // The signature file's text for `data`; pre-hashed unless `legacy`.
  std::string sign(std::string_view data, const std::string& trusted_comment = "timestamp:1 file:test",
                   bool legacy = false) const {
    const auto file = dir_ / "data";
    const auto sig = dir_ / "data.minisig";
    spit(file, data);
    std::filesystem::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-W -s " + q(dir_ / "key.sec") + " -m " + q(file) +
        " -x " + q(sig) + " -t " + q(trusted_comment));
    return slurp(sig);
  }

  std::string public_key_file;  // the text minisign writes

 private:
  static std::string q(const std::filesystem::path& p) { return q(p.string()); }
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir folder_;
  std::filesystem::path dir_;
};

}  // namespace tovan::testing
