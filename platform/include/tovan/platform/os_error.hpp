#pragma once
#include <cstdint>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace tovan::platform {

// An operating-system failure carried with its Windows error code, so the
// logic above the seam branches on the same numbers as it would on Windows.
struct OsError {
  std::uint32_t code = 0;

  // The system's message for the code followed by " (os error N)".
  std::string text() const;
  bool operator==(const OsError&) const = default;
};

// The failure a seam function returns for a Windows error code.
inline tl::unexpected<OsError> os_failure(std::uint32_t code) { return tl::unexpected(OsError{code}); }

// Windows codes the stand-ins produce and the callers test for.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNotSameDevice = 17;
inline constexpr std::uint32_t kErrorWriteFault = 29;
inline constexpr std::uint32_t kErrorReadFault = 30;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorPipeConnected = 535;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorCancelled = 1223;
inline constexpr std::uint32_t kErrorConnectionRefused = 1225;
inline constexpr std::uint32_t kErrorConnectionAborted = 1236;
inline constexpr std::uint32_t kErrorInvalidSid = 1337;
inline constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// The Windows code for an errno value (unknown values keep a generic code
// whose text still names the errno).
OsError os_error_from_errno(int err);
// The OsError of a std::error_code: a system code as the system gives it
// (errno on Linux, a Windows code on Windows), a generic one by its errno.
OsError os_error_from(const std::error_code& ec);
// The calling thread's errno as an OsError.
OsError last_os_error();

}  // namespace tovan::platform
