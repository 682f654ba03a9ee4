/*
 * Turns error codes into readable text and wraps errno values as OsError. text() asks
 * message_for() for a sentence and appends the number; a code without a sentence still prints its
 * number, so it can be looked up. The two makers at the end both go through os_error_from_errno(),
 * so the conversion from errno is kept in one place.
 */
#include "tovan/platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tovan::platform {
namespace {

// The results are string literals, so the pointer stays valid for the life of the program and
// nobody frees it. A constant added elsewhere needs a case here too, or its text falls back to the
// unknown form. Two constants with the same value would not compile in this switch.
const char* message_for(std::uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorTooManyOpenFiles: return "The system cannot open the file.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorNotSameDevice: return "The system cannot move the file to a different disk drive.";
    case kErrorWriteFault: return "The system cannot write to the specified device.";
    case kErrorReadFault: return "The system cannot read from the specified device.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorFileExists: return "The file exists.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorDirNotEmpty: return "The directory is not empty.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorFilenameExcedRange: return "The filename or extension is too long.";
    case kErrorBadFileType: return "The file type being saved or retrieved has been blocked.";
    case kErrorFileTooLarge: return "The file size exceeds the limit allowed and cannot be saved.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case kErrorMoreData: return "More data is available.";
    case kErrorPipeConnected: return "There is a process on other end of the pipe.";
    case kErrorOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorServiceRequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorCancelled: return "The operation was canceled by the user.";
    case kErrorConnectionRefused: return "The remote computer refused the network connection.";
    case kErrorConnectionAborted: return "The network connection was aborted by the local system.";
    case kErrorInvalidSid: return "The security ID structure is invalid.";
    case kErrorInvalidSecurityDescr: return "The security descriptor structure is invalid.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    // Null, not an empty string, is what text() tests to choose its fallback.
    default: return nullptr;
  }
}

}  // namespace

// A timeout, code 1460, reads "This operation returned because the timeout period expired. (os
// error 1460)". A code with no case gives "Unknown error" and its number in the same brackets.
std::string OsError::text() const {
  if (const char* m = message_for(code)) return fmt::format("{} (os error {})", m, code);
  return fmt::format("Unknown error (os error {})", code);
}

// Passes on the value and drops the category, so ec must hold an errno number, as generic and
// system codes do on Linux. A code of another category would be taken for an unrelated errno.
OsError os_error_from(const std::error_code& ec) { return os_error_from_errno(ec.value()); }
// Reads errno at the moment of the call, so call it straight after the system call that failed: a
// close() in between may replace the value.
OsError last_os_error() { return os_error_from_errno(errno); }

}  // namespace tovan::platform
