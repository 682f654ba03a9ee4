#pragma once
// Starting a program with administrator rights, as the "runas" verb does on
// Windows, where the user sees the elevation prompt and refusing it fails
// the launch with 1223.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"
#include "tovan/platform/process.hpp"

namespace tovan::platform {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Starts `program` with `args` (the arguments only), raised; the child to
  // wait for.
  virtual tl::expected<ChildProcess, OsError> launch(const std::string& program,
                                                     const std::vector<std::string>& args) = 0;
  // The same for a file already opened (and checked) by the caller, so the
  // program started is the one that was checked. Not every launcher can.
  virtual tl::expected<ChildProcess, OsError> launch_file(const FileHandle& /*program*/,
                                                          const std::vector<std::string>& /*args*/) {
    return tl::unexpected(OsError{kErrorNotSupported});
  }
};

// The stand-in: there is no prompt here; the program runs with this
// process's rights, which are the helper's where it is run as root.
class SpawnElevation final : public Elevation {
 public:
  tl::expected<ChildProcess, OsError> launch(const std::string& program,
                                             const std::vector<std::string>& args) override;
  tl::expected<ChildProcess, OsError> launch_file(const FileHandle& program,
                                                  const std::vector<std::string>& args) override;
};

// Windows: the shell's "runas" verb, which shows the user the elevation
// prompt; a refusal fails with 1223 (kErrorCancelled). An opened file is
// started by its path while that path is held to the same file.
class ShellElevation final : public Elevation {
 public:
  tl::expected<ChildProcess, OsError> launch(const std::string& program,
                                             const std::vector<std::string>& args) override;
  tl::expected<ChildProcess, OsError> launch_file(const FileHandle& program,
                                                  const std::vector<std::string>& args) override;
};

}  // namespace tovan::platform
