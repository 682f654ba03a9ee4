#pragma once
// Keys and signatures made by the real minisign program, so the verifier is
// checked against what the release tooling writes, not against our own idea
// of the format.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace tovan::testing {

class MinisignTool {
 public:
  // A fresh key pair in its own folder (name tells several pairs apart).
  explicit MinisignTool(const std::string& name) : dir_(folder_.path / name) {
    std::filesystem::create_directories(dir_);
    if (desk_) {
      // The folder's name is unique, also among the test programs sharing the desk.
      key_ = folder_.path.filename().string() + "-" + name;
      public_key_file = ask("keygen " + key_, {}, {});
      return;
    }
    run("minisign -G -W -p " + q(dir_ / "key.pub") + " -s " + q(dir_ / "key.sec"));
    public_key_file = slurp(dir_ / "key.pub");
  }
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // The signature file's text for `data`; pre-hashed unless `legacy`.
  std::string sign(std::string_view data, const std::string& trusted_comment = "timestamp:1 file:test",
                   bool legacy = false) const {
    if (desk_) return ask("sign " + key_ + (legacy ? " 1" : " 0"), data, trusted_comment);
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
  // Under Wine a test cannot run the host's minisign and wait for it: the
  // host's signs through this folder instead (tests/support/minisign_desk.sh,
  // started by ctest). Elsewhere minisign runs from the PATH.
  static std::optional<std::filesystem::path> desk_folder() {
    const char* d = std::getenv("TOVAN_MINISIGN_DESK");
    if (d == nullptr || *d == '\0') return std::nullopt;
    return std::filesystem::path(d);
  }

  // Leaves a job on the desk and waits for its answer.
  std::string ask(const std::string& head, std::string_view data, const std::string& trusted_comment) const {
    static std::atomic<int> jobs{0};
    const auto base = *desk_ / (folder_.path.filename().string() + "-" + std::to_string(++jobs));
    auto with = [&](const char* ext) { return std::filesystem::path(base.string() + ext); };
    spit(with(".data"), data);
    spit(with(".part"), head + "\n" + trusted_comment);
    std::filesystem::rename(with(".part"), with(".job"));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::filesystem::exists(with(".out"))) {
        std::string out = slurp(with(".out"));
        std::filesystem::remove(with(".out"));
        return out;
      }
      if (std::filesystem::exists(with(".err"))) {
        throw std::runtime_error("minisign failed (" + head + "): " + slurp(with(".err")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("no answer from the signing desk in " + desk_->string() + " (ctest starts it)");
  }

  static std::string q(const std::filesystem::path& p) { return q(p.string()); }
#ifdef _WIN32
  // cmd.exe: the paths and comments used here hold no double quotes.
  static std::string q(const std::string& s) { return "\"" + s + "\""; }
  static constexpr char kQuiet[] = " >NUL 2>&1";
#else
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static constexpr char kQuiet[] = " >/dev/null 2>&1";
#endif
  static void run(const std::string& cmd) {
    if (std::system((cmd + kQuiet).c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir folder_;
  std::filesystem::path dir_;
  std::optional<std::filesystem::path> desk_ = desk_folder();
  std::string key_;  // the key pair's name on the desk
};

}  // namespace tovan::testing
