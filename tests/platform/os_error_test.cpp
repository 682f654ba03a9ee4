/*
 * Pins the translation from errno values to Windows error codes and their message texts, so that
 * callers can handle one set of codes on either platform. Each row is converted with
 * os_error_from_errno, then its code and its rendered text are compared.
 */
#include "tovan/platform/os_error.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovan::platform {
namespace {

// What a caller would see on Windows for the same failure, message included.
TEST(OsError, CommonErrnoValuesMapToWindowsCodesAndMessages) {
  struct Case {
    int err;
    std::uint32_t code;
    const char* text;
  };
  // Several errno values share a code, so the mapping cannot be reversed: EACCES, EPERM, EROFS,
  // EISDIR and ELOOP all become 5, and a broken or reset connection both become 109, the end of a
  // pipe. Zero maps to success rather than to an error. EDQUOT has a guard because not every
  // platform defines it.
  const Case cases[] = {
      {0, 0, "The operation completed successfully. (os error 0)"},
      {ENOENT, 2, "The system cannot find the file specified. (os error 2)"},
      {ENOTDIR, 3, "The system cannot find the path specified. (os error 3)"},
      {EMFILE, 4, "The system cannot open the file. (os error 4)"},
      {ENFILE, 4, "The system cannot open the file. (os error 4)"},
      {EACCES, 5, "Access is denied. (os error 5)"},
      {EPERM, 5, "Access is denied. (os error 5)"},
      {EROFS, 5, "Access is denied. (os error 5)"},
      {EISDIR, 5, "Access is denied. (os error 5)"},
      {ELOOP, 5, "Access is denied. (os error 5)"},
      {EBADF, 6, "The handle is invalid. (os error 6)"},
      {ENOMEM, 8, "Not enough memory resources are available to process this command. (os error 8)"},
      {EXDEV, 17, "The system cannot move the file to a different disk drive. (os error 17)"},
      {EIO, 29, "The system cannot write to the specified device. (os error 29)"},
      {EBUSY, 32, "The process cannot access the file because it is being used by another process. (os error 32)"},
      {ETXTBSY, 32, "The process cannot access the file because it is being used by another process. (os error 32)"},
      {EOPNOTSUPP, 50, "The request is not supported. (os error 50)"},
      {EINVAL, 87, "The parameter is incorrect. (os error 87)"},
      {EPIPE, 109, "The pipe has been ended. (os error 109)"},
      {ECONNRESET, 109, "The pipe has been ended. (os error 109)"},
      {ENOSPC, 112, "There is not enough space on the disk. (os error 112)"},
#ifdef EDQUOT
      {EDQUOT, 112, "There is not enough space on the disk. (os error 112)"},
#endif
      {ENOSYS, 120, "This function is not supported on this system. (os error 120)"},
      {ENOTEMPTY, 145, "The directory is not empty. (os error 145)"},
      {EEXIST, 183, "Cannot create a file when that file already exists. (os error 183)"},
      {ENAMETOOLONG, 206, "The filename or extension is too long. (os error 206)"},
      {EFBIG, 223, "The file size exceeds the limit allowed and cannot be saved. (os error 223)"},
      {ECONNREFUSED, 1225, "The remote computer refused the network connection. (os error 1225)"},
      {ECONNABORTED, 1236, "The network connection was aborted by the local system. (os error 1236)"},
      {ETIMEDOUT, 1460, "This operation returned because the timeout period expired. (os error 1460)"},
      {EDOM, 31, "A device attached to the system is not functioning. (os error 31)"},
  };
  for (const auto& c : cases) {
    // Checks continue after a mismatch, and the errno in the message tells which row failed.
    OsError e = os_error_from_errno(c.err);
    EXPECT_EQ(e.code, c.code) << "errno " << c.err;
#ifndef _WIN32
    // Windows gives its own texts, in the user's language.
    EXPECT_EQ(e.text(), c.text) << "errno " << c.err;
#endif
    // The suffix with the decimal code does not depend on the language, so it is checked on
    // Windows too, where the full text is not.
    EXPECT_TRUE(e.text().ends_with(fmt::format("(os error {})", c.code))) << e.text();
  }
#ifndef _WIN32
  // A code without a known message still yields a text, and the number survives in it, so an
  // unfamiliar failure can be identified from the output.
  EXPECT_EQ(OsError{99999}.text(), "Unknown error (os error 99999)");
#endif
}

}  // namespace
}  // namespace tovan::platform
