#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/output.h"
#include "common/win32.h"

// The Windows form of the output's system calls: the C run-time's
// descriptors (those std::cout's standard output goes through too), opened
// by wide names (long ones in their \\?\ form) in binary mode, written with
// WriteFile so that its error is known and given the errno of its POSIX
// counterpart; the C run-time's own mapping knows no broken pipe.

namespace zt {

namespace {

int errno_for_win32(DWORD error) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // the pipe is being closed
    case ERROR_PIPE_NOT_CONNECTED:  // Wine's word for a reader gone
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    default:
      return EIO;
  }
}

// The identity of the directory or file at `path`, a link followed.
std::optional<FileId> followed_id(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileId> id = file_id(h);
  CloseHandle(h);
  return id;
}

// `path` made absolute; when it names an existing entry, the path of what
// it leads to (a symbolic link followed, as opening it would follow it).
std::wstring final_path(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final.data(),
                                        static_cast<DWORD>(final.size()), 0);
    if (n >= final.size()) {
      final.resize(n);
      n = GetFinalPathNameByHandleW(h, final.data(),
                                    static_cast<DWORD>(final.size()), 0);
    }
    CloseHandle(h);
    if (n > 0 && n < final.size()) {
      final.resize(n);
      return final;
    }
  }
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

}  // namespace

namespace output_system {

int create(const std::string& path) {
  return _wopen(absolute_path(path).c_str(),
                _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

long write(int fd, const char* data, std::size_t size) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD n = 0;
  // Win32 counts a write in 32 bits.
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!WriteFile(h, data, chunk, &n, nullptr)) {
    errno = errno_for_win32(GetLastError());
    return -1;
  }
  return static_cast<long>(n);
}

int write_text(int fd, std::string_view text) {
  DWORD error = zt::write_text(fd, text);
  if (error == ERROR_SUCCESS) return 0;
  errno = errno_for_win32(error);
  return -1;
}

int close(int fd) { return _close(fd); }

void remove(const std::string& path) { _wunlink(absolute_path(path).c_str()); }

}  // namespace output_system

bool lies_in_directory(const std::string& path, const std::string& directory) {
  std::wstring target = final_path(absolute_path(path));
  std::size_t separator = target.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  std::optional<FileId> in = followed_id(target.substr(0, separator + 1));
  std::optional<FileId> of = followed_id(absolute_path(directory));
  return in && of && *in == *of;
}

}  // namespace zt
