#include "common/errors.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace zt {

int error_code_for_errno(int err) {
  switch (err) {
    case ENOENT:
      return kFileNotFound;
    case EIO:
      return kDeviceIoError;
    case ENOSPC:
#ifdef EDQUOT  // not in every C library (mingw-w64 has none)
    case EDQUOT:
#endif
    case EFBIG:
      return kDiskFull;
    case EMFILE:
    case ENFILE:
      return kTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kPermissionDenied;
    case ENOTDIR:
      return kPathNotFound;
    case ENOMEM:
      return kOutOfMemory;
    default:  // EISDIR, ELOOP, EEXIST and the rest
      return kPathFileAccessError;
  }
}

Failure::Failure(int code, std::string detail)
    : code_(code), detail_(std::move(detail)) {}

void fail_with_errno(int err, std::string_view op, std::string_view name) {
  std::string detail(op);
  if (!name.empty()) {
    detail += ' ';
    detail += name;
  }
  detail += ": ";
  detail += std::strerror(err);
  throw Failure(error_code_for_errno(err), std::move(detail));
}

Blocks::Subroutine::Subroutine(Blocks& blocks, int block)
    : blocks_(blocks),
      caller_(blocks.current()),
      exceptions_(std::uncaught_exceptions()) {
  blocks_.enter(block);
}

Blocks::Subroutine::~Subroutine() {
  // Left by a failure: the failure path must still see this block.
  if (std::uncaught_exceptions() == exceptions_) blocks_.enter(caller_);
}

void stop_if_refused(std::vector<std::string>& noted) {
  if (noted.empty()) return;
  std::string last = std::move(noted.back());
  noted.pop_back();
  throw Refusal(std::move(last));
}

}  // namespace zt
