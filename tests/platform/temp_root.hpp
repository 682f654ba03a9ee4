/*
 * Creates a uniquely named directory under the system's temporary path and deletes it with its
 * contents on destruction; copying is disabled so that two objects cannot remove the same
 * directory.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovan::testing {

// A fresh system root for one test, removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovan-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovan::testing
