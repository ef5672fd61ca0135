#include "common/win32.h"

#include <windows.h>
// After windows.h, which it needs:
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zt {

// ------------------------------------------------------------------ text

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      result.data(), n, nullptr, nullptr);
  return result;
}

std::wstring from_utf8(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      result.data(), n);
  return result;
}

std::vector<std::string> command_line_arguments() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (words == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(words[i]));
  LocalFree(words);
  return arguments;
}

std::wstring long_path_form(std::wstring full) {
  // Room for a backslash, the longest name the programs give an entry (an
  // 8.3 name) and the terminating NUL.
  constexpr std::size_t kRoom = 14;
  if (full.size() + kRoom <= MAX_PATH) return full;
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
    return full;  // in a form of its own already
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring absolute_path(std::string_view path) {
  std::wstring wide = from_utf8(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return long_path_form(std::move(full));
}

unsigned long write_text(int fd, std::string_view text) {
  HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (out == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // A line feed that has its CR already (CSV's line ends) keeps the one.
  std::string lines;
  lines.reserve(text.size() + text.size() / 16);
  char before = '\0';
  for (char c : text) {
    if (c == '\n' && before != '\r') lines += '\r';
    lines += c;
    before = c;
  }
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    std::wstring wide = from_utf8(lines);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      // In pieces a console surely takes, never between the two halves of
      // a surrogate pair.
      std::size_t chunk = std::min<std::size_t>(rest.size(), 8192);
      if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
      DWORD n = 0;
      if (!WriteConsoleW(out, rest.data(), static_cast<DWORD>(chunk), &n,
                         nullptr))
        return GetLastError();
      if (n == 0) return ERROR_WRITE_FAULT;
      rest.remove_prefix(n);
    }
    return ERROR_SUCCESS;
  }
  std::string_view rest = lines;
  while (!rest.empty()) {
    DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(out, rest.data(), chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(n);
  }
  return ERROR_SUCCESS;
}

std::string win32_message(unsigned long error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(error);
  return to_utf8(text);
}

// ---------------------------------------------------------------- errors

int error_code_for_win32(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return kPathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kPermissionDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kDiskFull;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kTooManyFiles;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return kDeviceIoError;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kOutOfMemory;
    default:  // ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS and the rest
      return kPathFileAccessError;
  }
}

[[noreturn]] void fail_with_win32(unsigned long error, std::string_view op,
                                  std::string_view name) {
  std::string detail(op);
  if (!name.empty()) {
    detail += ' ';
    detail += name;
  }
  detail += ": ";
  detail += win32_message(error);
  throw Failure(error_code_for_win32(error), std::move(detail));
}

[[noreturn]] void fail_with_last_error(std::string_view op,
                                       std::string_view name) {
  fail_with_win32(GetLastError(), op, name);
}

// ------------------------------------------------------- file identities

std::optional<VolumeFileId> file_id(void* h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return VolumeFileId{
      info.dwVolumeSerialNumber,
      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<VolumeFileId> file_id_at(const std::wstring& path) {
  HANDLE h = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<VolumeFileId> id = file_id(h);
  CloseHandle(h);
  return id;
}

std::wstring running_program_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(),
                                 static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return long_path_form(std::move(path));
    }
    path.resize(path.size() * 2);
  }
}

bool is_running_program(const std::wstring& path) {
  std::wstring program = running_program_path();
  if (program.empty()) return false;
  std::optional<VolumeFileId> entry = file_id_at(path);
  return entry && entry == file_id_at(program);
}

// ------------------------------------------------- deleting the program
//
// Windows keeps a running program's file open as the image of its process:
// it cannot be deleted (nor overwritten) until the process has ended.  So
// the deletion is handed to a helper that outlives us: a copy of this
// program in the temporary folder, started detached with one inherited
// handle, a handle to this process.  The helper waits on that handle, which
// is signalled only once this process has ended, then deletes the program
// file, retrying for a moment while Windows lets go of the image.  Waiting on
// the process handle (not on a process id, which can be reused, nor on a
// fixed delay) is what makes the order certain: the file goes only when
// this program is gone, whatever the conversion's status.
//
// The copy cannot delete itself either.  It is opened here with
// FILE_FLAG_DELETE_ON_CLOSE, a handle the helper inherits, so that the
// system removes it when the last handle to it is closed; should the image
// still be mapped at that moment, it is left in the temporary folder, which
// the system cleans up, and never in the data folder.

constexpr wchar_t kDeleteAfterVariable[] = L"ZT_DELETE_WHEN_ENDED";

void delete_when_ended(const std::wstring& path, const std::string& name) {
  std::wstring program = running_program_path();
  std::wstring temp_dir(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(temp_dir.size()), temp_dir.data());
  if (n == 0 || n > temp_dir.size()) fail_with_last_error("delete", name);
  temp_dir.resize(n);
  std::wstring helper = temp_dir + L"zt-delete-" +
                        std::to_wstring(GetCurrentProcessId()) + L".exe";
  if (!CopyFileW(program.c_str(), helper.c_str(), FALSE))
    fail_with_last_error("delete", name);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE copy = CreateFileW(helper.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                            OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(),
                       GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0)) {
    DWORD error = GetLastError();
    if (copy != INVALID_HANDLE_VALUE) CloseHandle(copy);
    fail_with_win32(error, "delete", name);
  }

  // Only these handles go to the helper: not our standard handles, which
  // would keep a pipe reading our output open after we end.
  std::vector<HANDLE> handles{self};
  if (copy != INVALID_HANDLE_VALUE) handles.push_back(copy);
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  bool listed = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                UpdateProcThreadAttribute(
                    list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                    handles.size() * sizeof(HANDLE), nullptr, nullptr);
  if (listed) startup.lpAttributeList = list;

  std::wstring order =
      std::to_wstring(reinterpret_cast<std::uintptr_t>(self)) + L" " + path;
  SetEnvironmentVariableW(kDeleteAfterVariable, order.c_str());
  std::wstring command = L"\"" + helper + L"\"";
  PROCESS_INFORMATION process{};
  BOOL started =
      CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, TRUE,
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                         (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                     nullptr, temp_dir.c_str(), &startup.StartupInfo, &process);
  DWORD error = GetLastError();
  SetEnvironmentVariableW(kDeleteAfterVariable, nullptr);
  if (listed) DeleteProcThreadAttributeList(list);
  CloseHandle(self);
  if (copy != INVALID_HANDLE_VALUE) CloseHandle(copy);
  if (!started) {
    DeleteFileW(helper.c_str());
    fail_with_win32(error, "delete", name);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// The helper's side of delete_when_ended, run before anything else.
void run_deletion_helper_if_asked() {
  wchar_t order[32768];
  DWORD n = GetEnvironmentVariableW(kDeleteAfterVariable, order, 32768);
  if (n == 0 || n >= 32768) return;
  std::wstring text(order, n);
  std::size_t space = text.find(L' ');
  if (space == std::wstring::npos) ExitProcess(2);
  auto process = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::stoull(text.substr(0, space))));
  std::wstring path = text.substr(space + 1);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
      ExitProcess(0);
    Sleep(50);
  }
  ExitProcess(1);
}

}  // namespace zt
