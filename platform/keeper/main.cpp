// tovan-service-keeper ROOT NAME: the service stand-in's root side of one
// service, launched by the stand-in itself; file descriptor 3 is told when
// it serves.

#include <fcntl.h>

#include "service_keeper.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int ready_fd = ::fcntl(3, F_GETFD) >= 0 ? 3 : -1;
  return tovan::platform::detail::run_service_keeper(argv[1], argv[2], ready_fd);
}
