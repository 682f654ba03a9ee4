#include "tovan/platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace tovan::platform {

void name_this_thread(std::string_view name) {
  // The kernel refuses names over 15 bytes instead of cutting them.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tovan::platform
