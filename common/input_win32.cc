#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "common/input.h"
#include "common/win32.h"

// The Windows form of the input's system calls: the C run-time's
// descriptors over handles opened by wide names (a long one in the form
// long_path_form gives it), read with ReadFile, so that a pipe whose writer
// is gone reads as the end of the input rather than as an error.  Wine
// cannot describe a standard handle it inherited from a Unix descriptor
// (GetFileInformationByHandle fails there), so under Wine a redirected
// standard input has no identity.

namespace zt::input_system {

namespace {

int errno_for_win32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

int standard_input() { return 0; }

int open_for_reading(const std::string& path) {
  std::wstring full = absolute_path(path);
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return -1;
  }
  HANDLE h =
      CreateFileW(full.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_for_win32(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

long read(int fd, char* data, std::size_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD n = 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(h, data, chunk, &n, nullptr)) {
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    errno = errno_for_win32(error);
    return -1;
  }
  return static_cast<long>(n);
}

bool identity(int fd, FileId& id) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK)
    return false;
  std::optional<VolumeFileId> found = file_id(h);
  if (!found) return false;
  id.device = found->volume;
  id.index = found->index;
  return true;
}

void close(int fd) { _close(fd); }

}  // namespace zt::input_system
