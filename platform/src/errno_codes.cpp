#include "tovan/platform/os_error.hpp"

#include <cerrno>

namespace tovan::platform {

// By name, not number: the C runtimes of the two systems number them apart.
OsError os_error_from_errno(int err) {
  switch (err) {
    case 0: return {0};
    case ENOENT: return {kErrorFileNotFound};
    case ENOTDIR: return {kErrorPathNotFound};
    // A folder where a file is wanted, a read-only place or a refused link
    // all read as access denied there.
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP: return {kErrorAccessDenied};
    case EBADF: return {kErrorInvalidHandle};
    case ENOMEM: return {kErrorNotEnoughMemory};
    case EMFILE:
    case ENFILE: return {kErrorTooManyOpenFiles};
    case EEXIST: return {kErrorAlreadyExists};
    case ENOTEMPTY: return {kErrorDirNotEmpty};
    case EXDEV: return {kErrorNotSameDevice};
    case EBUSY:
    case ETXTBSY: return {kErrorSharingViolation};
    case EINVAL: return {kErrorInvalidParameter};
    case ENAMETOOLONG: return {kErrorFilenameExcedRange};
    case EFBIG: return {kErrorFileTooLarge};
    case ENOSPC: return {kErrorDiskFull};
#ifdef EDQUOT  // not in the Windows C runtime
    case EDQUOT: return {kErrorDiskFull};
#endif
    case EPIPE:
    case ECONNRESET: return {kErrorBrokenPipe};
    case ECONNREFUSED: return {kErrorConnectionRefused};
    case ECONNABORTED: return {kErrorConnectionAborted};
    case ETIMEDOUT: return {kErrorTimeout};
    case EIO: return {kErrorWriteFault};
    case ENOSYS: return {kErrorCallNotImplemented};
    case EOPNOTSUPP: return {kErrorNotSupported};
    default: return {kErrorGenFailure};
  }
}

}  // namespace tovan::platform
