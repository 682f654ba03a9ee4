// Starting a program raised: what the program gets and what comes back.
// Where no prompt is shown (the Linux stand-in, Wine), the start goes
// through at once.
#include "tovan/platform/elevation.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"

namespace tovan::platform {
namespace {

#ifdef _WIN32
using SystemElevation = ShellElevation;
#else
using SystemElevation = SpawnElevation;
#endif

const std::string kElevatedChild = TOVAN_TEST_CHILD;

TEST(Elevation, ArgumentsArriveAsGivenAndTheExitCodeComesBack) {
  testing::TempDir dir;
  const auto out = dir.path / "args.json";
  // The last four each strain a different part of building a command line: a space, a quote inside
  // a word, a backslash at the end that could swallow a closing quote, and text outside ASCII.
  const std::vector<std::string> given{"install", "--owner-sid", "S-1-5-21-1-2-3-1001", "two words",
                                       "quote\"inside", "trailing\\", "中文"};
  std::vector<std::string> args{"args", out.string()};
  args.insert(args.end(), given.begin(), given.end());
  SystemElevation elevation;
  auto file = open_for_reading(kElevatedChild);
  ASSERT_TRUE(file);
  for (bool by_file : {false, true}) {
    SCOPED_TRACE(by_file);
    // Without this the second round could pass on the file the first one left.
    std::filesystem::remove(out);
    auto child = by_file ? elevation.launch_file(*file, args) : elevation.launch(kElevatedChild, args);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_GT(child->pid(), 0);
    // The child writes its arguments to the file, so it must have ended before the JSON is read.
    ASSERT_EQ(*child->wait(), 0);
    EXPECT_EQ(nlohmann::json::parse(testing::slurp(out)).get<std::vector<std::string>>(), given);
  }
  auto exiting = elevation.launch(kElevatedChild, {"exit", "7"});
  ASSERT_TRUE(exiting);
  EXPECT_EQ(*exiting->wait(), 7);
}

TEST(Elevation, AMissingProgramIsTheSystemsFileNotFound) {
  testing::TempDir dir;
  auto child = SystemElevation().launch((dir.path / "missing.exe").string(), {"x"});
  ASSERT_FALSE(child);
  // The failed start is told apart by the system's own error code, so a caller can recognise a
  // missing program without reading the message.
  EXPECT_EQ(child.error().code, kErrorFileNotFound);
}

}  // namespace
}  // namespace tovan::platform
