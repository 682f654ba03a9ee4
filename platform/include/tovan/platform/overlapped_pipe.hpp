#pragma once
// The client end of a named pipe for an asynchronous runtime (Asio's
// stream handles on Windows need a handle opened for overlapped I/O).

#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"

namespace tovan::platform {

#ifdef _WIN32
// Opens "\\.\pipe\NAME" (given whole) for overlapped reads and writes; the
// handle is the caller's to close. A pipe whose instances are all taken
// fails with 231 (busy), none at all with 2.
tl::expected<void*, OsError> open_overlapped_pipe(std::string_view name);
#endif

}  // namespace tovan::platform
