#pragma once
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../support/free_port.hpp"
#include "../support/eventually.hpp"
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

inline const char* kNodes = R"({"proxies": [{"name": "t-0000000001"}, {"name": "t-0000000002"}]})";

// GET /version status, or 0 when nothing answers.
inline int version_status(int port, const std::string& secret = "s3cret") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1, 0);
  cli.set_read_timeout(2, 0);
  httplib::Headers headers;
  if (!secret.empty()) headers.emplace("Authorization", "Bearer " + secret);
  auto res = cli.Get("/version", headers);
  return res ? res->status : 0;
}

inline bool wait_for_controller(int port, const std::string& secret = "s3cret") {
  return eventually([&] { return version_status(port, secret) == 200; });
}

// The helper's folder with the fake core and the six shipped rule sets, and
// an installed run folder.
struct CoreWorld {
  TempDir root;
  std::filesystem::path exe_dir = root.path / "opt";
  std::filesystem::path run_dir = root.path / "run";
  std::string digest;
  CoreWorld() {
    std::filesystem::create_directories(exe_dir / "rules");
    std::filesystem::create_directories(run_dir);
    std::filesystem::copy_file(TOVAN_FAKE_CORE, exe_dir / "tovan-core");
    for (const auto& row : RULE_SETS)
      spit(exe_dir / "rules" / helper::rule_set_file_name(row), std::string(row.name));
    digest = *helper::sha256_file_hex(exe_dir / "tovan-core");
  }
  helper::CoreFolders folders() const { return {exe_dir, run_dir}; }
};

}  // namespace tovan::testing
