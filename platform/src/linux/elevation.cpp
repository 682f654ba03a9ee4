/*
 * Starts a program, given by path or by open handle, through spawn_process, with argv[0] put in
 * front of the caller's arguments.
 */
#include "tovan/platform/elevation.hpp"

namespace tovan::platform {

tl::expected<ChildProcess, OsError> SpawnElevation::launch(const std::string& program,
                                                           const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_process(program, argv);
}

tl::expected<ChildProcess, OsError> SpawnElevation::launch_file(const FileHandle& program,
                                                                const std::vector<std::string>& args) {
  // A handle carries no name to pass on, so argv[0] is a fixed word.
  std::vector<std::string> argv{"installer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_process(program, argv);
}

}  // namespace tovan::platform
