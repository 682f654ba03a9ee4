/*
 * Lays out a throwaway installation around a fake core and lets tests find out whether that core
 * is up. CoreWorld creates the folders and takes the digest of the copied core. core_config then
 * makes a configuration for one port and secret, and the same pair has to go to version_status or
 * wait_for_controller, which ask the running core over HTTP.
 */
#pragma once
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/free_port.hpp"
#include "../support/eventually.hpp"
#include "../support/raw_http.hpp"
#include "helper_fixture.hpp"
#include "tovan/core/rule_sets.hpp"
#include "tovan/helper/launch.hpp"

namespace tovan::testing {

// A minimal configuration the helper accepts and the fake core runs.
inline std::string core_config(int port, const std::string& secret = "s3cret") {
  return nlohmann::json{{"allow-lan", false},
                        {"bind-address", "127.0.0.1"},
                        {"external-controller", fmt::format("127.0.0.1:{}", port)},
                        {"secret", secret},
                        {"proxy-providers", {{"tovan", {{"type", "file"}, {"path", "./nodes.yaml"}}}}}}
      .dump(2);
}

// JSON is also valid YAML, so this text can be stored unchanged as nodes.yaml.
inline const char* kNodes = R"({"proxies": [{"name": "t-0000000001"}, {"name": "t-0000000002"}]})";

// GET /version status, or 0 when nothing answers.
inline int version_status(int port, const std::string& secret = "s3cret") {
  std::string head = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!secret.empty()) head += "Authorization: Bearer " + secret + "\r\n";
  return status_of(talk(port, head + "\r\n"));
}

// A core that has just started needs time before it listens; a status other than 200 also counts
// as not ready.
inline bool wait_for_controller(int port, const std::string& secret = "s3cret") {
  return eventually([&] { return version_status(port, secret) == 200; });
}

// The helper's folder with the fake core and the six shipped rule sets, and
// an installed run folder.
struct CoreWorld {
  // The two folders are derived from root, so root has to be declared before them.
  TempDir root;
  std::filesystem::path exe_dir = root.path / "opt";
  std::filesystem::path run_dir = root.path / "run";
  std::string digest;
  CoreWorld() {
    std::filesystem::create_directories(exe_dir / "rules");
    std::filesystem::create_directories(run_dir);
    std::filesystem::copy_file(TOVAN_FAKE_CORE, core());
    // Each rule file holds its own name, so a test can tell from a copy's content which file it
    // came from.
    for (const auto& row : RULE_SETS)
      spit(exe_dir / "rules" / helper::rule_set_file_name(row), std::string(row.name));
    digest = *helper::sha256_file_hex(core());
  }
  std::filesystem::path core() const { return exe_dir / std::string(helper::kCoreFileName); }
  helper::CoreFolders folders() const { return {exe_dir, run_dir}; }
};

}  // namespace tovan::testing
