// A stand-in for the release installer: appends the arguments it was started
// with, one line per start, to the file named by TOVAN_FAKE_INSTALLER_LOG.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* log = std::getenv("TOVAN_FAKE_INSTALLER_LOG");
  if (log == nullptr) return 2;
  std::ofstream out(log, std::ios::app | std::ios::binary);  // "\n" on Windows too
  for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
  out << "\n";
  return out ? 0 : 1;
}
