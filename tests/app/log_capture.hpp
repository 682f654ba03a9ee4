#pragma once
// Collects the log lines written during one test, as they reach the log file
// (redacted), without their time stamp: "LEVEL text".

#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "tovan/platform/log.hpp"

namespace tovan::testing {

class LogCapture {
 public:
  LogCapture() : from_(size_now()) {}

  std::vector<std::string> lines() const {
    const std::string text = slurp(file()).substr(from_);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // "YYYY-MM-DD HH:MM:SS " comes first.
      out.push_back(text.substr(at + 20, end - at - 20));
      at = end + 1;
    }
    return out;
  }

 private:
  // The process's log lives in a folder of its own, set up on first use and
  // removed when the test program ends.
  static const std::filesystem::path& file() {
    struct Folder {
      std::filesystem::path data = std::filesystem::temp_directory_path() /
                                   ("tovan-app-tests-log-" + std::to_string(::getpid()));
      Folder() {
        std::filesystem::remove_all(data);
        platform::start_log_and_check_crash(data);
      }
      ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(data, ec);
      }
    };
    static Folder folder;
    static const auto path = folder.data / "logs" / std::string(platform::kLogFileName);
    return path;
  }

  static size_t size_now() {
    std::error_code ec;
    auto size = std::filesystem::file_size(file(), ec);
    return ec ? 0 : static_cast<size_t>(size);
  }

  size_t from_;
};

}  // namespace tovan::testing
