#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    case ERROR_NO_DATA:             // the pipe is being closed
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
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

// Sets errno for the last Win32 error and returns -1.
int failed() {
  errno = errno_for_win32(GetLastError());
  return -1;
}

// The temporary an interrupt deletes, published to the handler thread.
wchar_t g_armed_path[MAX_PATH * 4];
volatile LONG g_armed = 0;

void delete_armed_temporary() {
  // Open by this program with FILE_SHARE_DELETE, the file goes when the
  // program's handle does.
  if (InterlockedCompareExchange(&g_armed, 0, 0)) DeleteFileW(g_armed_path);
}

// The identity of the directory or file at `path`, a link followed.
std::optional<VolumeFileId> followed_id(const std::wstring& path) {
  HANDLE h = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<VolumeFileId> id = file_id(h);
  CloseHandle(h);
  return id;
}

// `path` made absolute.
std::wstring full_path(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

// `path` made absolute; when it names an existing entry, the path of what
// it leads to (a symbolic link followed, as opening it would follow it).
std::wstring final_path(const std::wstring& path) {
  HANDLE h = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
  return full_path(path);
}

}  // namespace

namespace output_system {

std::optional<int> named_descriptor(const std::string& path) {
  if (path == "-") return 1;
  // The console a console program writes to is its standard output's.
  if (_stricmp(path.c_str(), "CON") == 0 && is_console(1)) return 1;
  return std::nullopt;
}

bool is_console(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

bool find_target(const std::string& path, Target& target) {
  target = Target{};
  target.path = path;
  // Opened once, for writing as it is: a pipe must not be connected to
  // only to be looked at.  The rename needs no right to write the file
  // itself; the user's wish that it not be written (read-only, or held
  // open by a program that shares it with no writer) does.
  HANDLE h =
      CreateFileW(absolute_path(path).c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;  // a new file
    // Windows denies the opening of a directory for writing; the user is
    // told what it is.
    DWORD attributes = GetFileAttributesW(absolute_path(path).c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EISDIR;
      return false;
    }
    errno = errno_for_win32(error);
    return false;
  }
  if (GetFileType(h) == FILE_TYPE_DISK) {
    CloseHandle(h);
    target.kind = Target::Kind::kRegular;
    return true;
  }
  target.kind = Target::Kind::kOther;
  target.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (target.fd >= 0) return true;
  CloseHandle(h);
  errno = EMFILE;
  return false;
}

int create_new(const std::string& path) {
  // Shared for deletion, so that an interrupt can delete it while it is
  // open (delete_armed_temporary).
  HANDLE h = CreateFileW(absolute_path(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileW(absolute_path(path).c_str());
    errno = EMFILE;
  }
  return fd;
}

// ReplaceFileW carries the old file's attributes and security over.
Owner keep_owner_and_mode(int, const Target& target) {
  return {target.owner, target.group};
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
  if (!WriteFile(h, data, chunk, &n, nullptr)) return failed();
  return static_cast<long>(n);
}

int sync(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return FlushFileBuffers(h) ? 0 : failed();
}

// Windows writes a file's cache out on its own; FlushFileBuffers waits.
void start_write_back(int, std::uint64_t, std::uint64_t) {}
bool can_start_write_back() { return false; }

int write_text(int fd, std::string_view text) {
  DWORD error = zt::write_text(fd, text);
  if (error == ERROR_SUCCESS) return 0;
  errno = errno_for_win32(error);
  return -1;
}

int close(int fd) { return _close(fd); }

int replace(const std::string& temporary, const Target& target) {
  // Whole paths: Wine's ReplaceFileW finds no folder in a relative one.
  std::wstring from = absolute_path(temporary);
  std::wstring to = absolute_path(target.path);
  if (target.kind == Target::Kind::kRegular) {
    if (ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      return 0;
    // Gone since it was looked at: the new file simply takes the name.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return failed();
  }
  if (MoveFileExW(from.c_str(), to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return failed();
}

int sync_directory_of(const std::string&) { return 0; }

void remove(const std::string& path) { _wunlink(absolute_path(path).c_str()); }

void remove_if_interrupted(const std::string& path, bool armed) {
  InterlockedExchange(&g_armed, 0);
  if (!armed) return;
  std::wstring wide = absolute_path(path);
  if (wide.size() >= std::size(g_armed_path)) return;
  at_interrupt(delete_armed_temporary);
  std::copy(wide.begin(), wide.end(), g_armed_path);
  g_armed_path[wide.size()] = L'\0';
  InterlockedExchange(&g_armed, 1);
}

}  // namespace output_system

bool lies_in_directory(const std::string& path, const std::string& directory) {
  // A descriptor's file is written where it is, never made anywhere.
  if (output_system::named_descriptor(path)) return false;
  std::wstring target = final_path(absolute_path(path));
  std::size_t separator = target.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  std::optional<VolumeFileId> in = followed_id(target.substr(0, separator + 1));
  std::optional<VolumeFileId> of = followed_id(absolute_path(directory));
  return in && of && *in == *of;
}

bool same_file(const std::string& path, const std::string& other) {
  // The file behind a descriptor a path names, else the one it leads to.
  auto id = [](const std::string& name) -> std::optional<VolumeFileId> {
    if (std::optional<int> fd = output_system::named_descriptor(name)) {
      HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(*fd));
      if (h == INVALID_HANDLE_VALUE) return std::nullopt;
      return file_id(h);
    }
    return followed_id(absolute_path(name));
  };
  std::optional<VolumeFileId> a = id(path), b = id(other);
  return a && b && *a == *b;
}

}  // namespace zt
