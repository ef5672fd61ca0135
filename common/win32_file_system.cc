#include "common/win32_file_system.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/win32.h"

namespace zt {

namespace {

// Other readers may come in, no writer: the data cannot change under us,
// nor we under somebody who holds it open for writing.
constexpr DWORD kShareReadersOnly = FILE_SHARE_READ;
// A temporary shares deletion too, so that this run can rename it over its
// data file, or delete it on an interrupt, while it still holds it open.
// Should anybody else rename or delete it meanwhile, same_file() finds out
// before any data file is replaced.
constexpr DWORD kShareTemporary = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The temporaries to delete should an interrupt end the program: a table
// the console's handler thread reads, a slot filled while disarmed and
// armed last (as the POSIX form's signal handler does).
struct InterruptSlot {
  volatile LONG armed = 0;
  volatile LONG order = 0;      // when it was armed: later is higher
  const void* owner = nullptr;  // the Win32FileSystem that armed it
  // Room for the longest path Windows has; the handler cannot allocate, and
  // the pages of a slot never used are never touched.
  wchar_t path[32768] = {};
};
std::array<InterruptSlot, 8> g_interrupt_slots;
volatile LONG g_next_order = 0;

// The latest armed first: the first one armed marks the others as the
// program's own, and goes last.
void delete_armed_temporaries() {
  for (;;) {
    InterruptSlot* latest = nullptr;
    for (InterruptSlot& slot : g_interrupt_slots) {
      if (slot.armed && (latest == nullptr || slot.order > latest->order))
        latest = &slot;
    }
    if (latest == nullptr) return;
    DeleteFileW(latest->path);
    InterlockedExchange(&latest->armed, 0);
  }
}

std::int64_t nanoseconds(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                   time.dwLowDateTime) *
         100;
}

// A data file: DELETE access, so that it can be renamed aside through its
// handle, and sharing for readers only, so that no writer, nor anybody who
// would keep its deletion or renaming out, can be there or come in.
constexpr DWORD kDataAccess = GENERIC_READ | DELETE | FILE_READ_ATTRIBUTES;

// The byte of the lock file both builds lock.
OVERLAPPED lock_byte() { return OVERLAPPED{}; }

// A directory where a file belongs is error 75, as on POSIX (EISDIR), not
// the access denied that Windows gives for it.
void fail_for_directory(DWORD error, const std::wstring& path,
                        std::string_view op, const std::string& name) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw Failure(kPathFileAccessError,
                  std::string(op) + " " + name + ": Is a directory");
}

// A read or write at a position, without moving any file pointer.
OVERLAPPED at_offset(std::uint64_t position) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  return at;
}

// One call's share of a transfer: Win32 counts bytes in 32 bits.
DWORD chunk_of(std::size_t remaining) {
  return static_cast<DWORD>(std::min<std::size_t>(remaining, 1 << 30));
}

// What the reparse point open at `h` leads to, as its text: the path of a
// symbolic link or a junction, or a note of the kind for any other.
std::string reparse_target(HANDLE h) {
  // REPARSE_DATA_BUFFER, which only the driver kit's headers declare.
  struct LinkBuffer {
    ULONG tag;
    USHORT data_length, reserved;
    USHORT substitute_offset, substitute_length, print_offset, print_length;
  };
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &n, nullptr) ||
      n < sizeof(LinkBuffer))
    return "a reparse point";
  LinkBuffer link;
  std::memcpy(&link, buffer.data(), sizeof link);
  std::size_t names = sizeof link;
  if (link.tag == IO_REPARSE_TAG_SYMLINK)
    names += sizeof(ULONG);  // its flags come before the names
  else if (link.tag != IO_REPARSE_TAG_MOUNT_POINT)
    return "a reparse point";
  bool printable = link.print_length != 0;
  std::size_t offset = printable ? link.print_offset : link.substitute_offset;
  std::size_t length = printable ? link.print_length : link.substitute_length;
  if (names + offset + length > n) return "a reparse point";
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buffer.data() + names + offset, length);
  return to_utf8(target);
}

}  // namespace

unsigned long refusal_of_opened_entry(unsigned long attributes, bool disk_file,
                                      bool no_follow) {
  if (no_follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return ERROR_CANT_ACCESS_FILE;  // a link where none may be
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !disk_file)
    return ERROR_INVALID_FUNCTION;  // a device is no record file
  return ERROR_SUCCESS;
}

// -------------------------------------------------------- Win32FileSystem

Win32FileSystem::Win32FileSystem(const std::string& path)
    : display_path_(path) {
  // Long paths in the \\?\ form, so that the entry names can go on them.
  std::wstring full = absolute_path(path);
  if (full.empty()) fail_with_last_error("open directory", path);
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    fail_with_last_error("open directory", path);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail_with_win32(ERROR_DIRECTORY, "open directory", path);
  // Held without delete sharing: the directory cannot be renamed or deleted
  // while the program works in it.
  HANDLE h = CreateFileW(full.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_with_last_error("open directory", path);
  directory_ = h;
  if (std::optional<VolumeFileId> id = file_id(h)) {
    volume_ = id->volume;
    file_index_ = id->index;
  }
  if (full.back() != L'\\' && full.back() != L'/') full += L'\\';
  path_ = full;
}

Win32FileSystem::~Win32FileSystem() {
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.owner == this) InterlockedExchange(&slot.armed, 0);
  }
  for (auto& [h, open] : open_) CloseHandle(open.handle);
  if (lock_ != nullptr) CloseHandle(lock_);
  if (directory_ != nullptr) CloseHandle(directory_);
}

std::wstring Win32FileSystem::full_name(const std::string& name,
                                        const char* op) const {
  // A plain entry name: the programs never reach outside their directory
  // (nor into a device name's or a stream's namespace).
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    throw Failure(kPathFileAccessError,
                  std::string(op) + " '" + name + "': not a plain file name");
  }
  return path_ + from_utf8(name);
}

void* Win32FileSystem::handle_of(Handle h) const {
  auto it = open_.find(h);
  if (it == open_.end())
    throw Failure(kBadFileNumber, "no open file " + std::to_string(h));
  return it->second.handle;
}

std::vector<std::string> Win32FileSystem::list() {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path_ + L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    fail_with_last_error("read directory", display_path_);
  }
  std::vector<std::string> names;
  do {
    std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(to_utf8(name));
  } while (FindNextFileW(find, &entry));
  DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES)
    fail_with_win32(error, "read directory", display_path_);
  return names;
}

FileInfo Win32FileSystem::directory_info() {
  FileInfo info;
  info.directory = true;
  info.mode = 0777;
  info.id = {volume_, file_index_};
  return info;
}

std::optional<FileInfo> Win32FileSystem::stat(const std::string& name) {
  std::wstring path = full_name(name, "stat");
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    fail_with_win32(error, "stat", name);
  }
  FileInfo info;
  info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  info.directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.symlink = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  info.regular = !info.directory && !info.symlink &&
                 !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  info.mode = data.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;
  info.modified = nanoseconds(data.ftLastWriteTime);
  // The entry itself, never what a reparse point leads to.  Attributes
  // only: no sharing mode stands in the way of that, not even a file held
  // open without sharing.
  HANDLE h = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (GetFileInformationByHandle(h, &by_handle)) {
      info.links = std::max<DWORD>(by_handle.nNumberOfLinks, 1);
      info.id = {by_handle.dwVolumeSerialNumber,
                 (std::uint64_t{by_handle.nFileIndexHigh} << 32) |
                     by_handle.nFileIndexLow};
    }
    if (info.symlink) info.link_target = reparse_target(h);
    CloseHandle(h);
  }
  return info;
}

FileSystem::Handle Win32FileSystem::open(const std::string& name,
                                         OpenMode mode) {
  std::wstring path = full_name(name, "open");
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  DWORD share = kShareReadersOnly;
  switch (mode) {
    case OpenMode::kReadWriteCreate:
      access |= GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case OpenMode::kCreateNew:
    case OpenMode::kCreateTemporary:
      // CREATE_NEW fails on any existing entry, a link included, and the
      // link is never followed.
      access |= GENERIC_WRITE;
      disposition = CREATE_NEW;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      share = kShareTemporary;
      break;
    case OpenMode::kData:
      return open_data(name, path, false);
    case OpenMode::kDataView:
      return open_data(name, path, true);
    case OpenMode::kReadOnly:
      break;
    case OpenMode::kReadOnlyNoFollow:
      // The replacement's way to the completed temporaries: FlushFileBuffers
      // needs write access to sync a file, which POSIX's fsync does not.
      access |= GENERIC_WRITE;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      share = kShareTemporary;
      break;
  }
  // The read-only attribute is set through the handle (set_mode).  A
  // temporary is armed for its removal as it is made: an interrupt is held
  // off between the two.
  std::optional<SignalHold> hold;
  if (mode == OpenMode::kCreateTemporary) hold.emplace();
  HANDLE h = CreateFileW(path.c_str(), access | FILE_WRITE_ATTRIBUTES, share,
                         nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
      !(access & GENERIC_WRITE && mode != OpenMode::kReadOnlyNoFollow)) {
    // A read-only file, share or medium: reading needs none of that.
    h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, disposition,
                    flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION &&
      mode == OpenMode::kReadOnly) {
    // Held by a writer: a file that is only read is read all the same, as
    // on POSIX, so that a report can say who is in the way.
    h = CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    fail_for_directory(error, path, "open", name);
    fail_with_win32(error, "open", name);
  }
  DWORD error = ERROR_SUCCESS;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info))
    error = GetLastError();
  else
    error = refusal_of_opened_entry(info.dwFileAttributes,
                                    GetFileType(h) == FILE_TYPE_DISK,
                                    flags & FILE_FLAG_OPEN_REPARSE_POINT);
  if (error != ERROR_SUCCESS) {
    CloseHandle(h);
    if (error == ERROR_CANT_ACCESS_FILE)  // in the words of POSIX's refusal
      throw Failure(kPathFileAccessError,
                    "open " + name + ": a symbolic link, not followed");
    fail_with_win32(error, "open", name);
  }
  Handle handle = next_handle_++;
  open_[handle] = {h, name};
  if (mode == OpenMode::kCreateTemporary) {
    try {
      remove_if_interrupted(name, true);
    } catch (const Failure&) {
      close(handle);
      DeleteFileW(path.c_str());
      throw;
    }
  }
  return handle;
}

FileSystem::Handle Win32FileSystem::open_data(const std::string& name,
                                              const std::wstring& path,
                                              bool view) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  bool held_elsewhere = false;
  // Created empty when missing, as data files always were; a view creates
  // nothing.
  HANDLE h = CreateFileW(path.c_str(), kDataAccess, FILE_SHARE_READ, nullptr,
                         view ? OPEN_EXISTING : OPEN_ALWAYS, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    // Somebody holds it for writing, or without sharing its deletion: it
    // can still be read, and open_elsewhere() tells.
    held_elsewhere = true;
    h = CreateFileW(path.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  } else if (h == INVALID_HANDLE_VALUE &&
             (GetLastError() == ERROR_ACCESS_DENIED ||
              GetLastError() == ERROR_WRITE_PROTECT)) {
    // No right to delete it (a read-only file, share or medium): read, and
    // keep writers out all the same.
    h = CreateFileW(path.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    held_elsewhere =
        h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
    if (held_elsewhere)
      h = CreateFileW(path.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    fail_for_directory(error, path, "open", name);
    fail_with_win32(error, "open", name);
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error =
      GetFileInformationByHandle(h, &info)
          ? refusal_of_opened_entry(info.dwFileAttributes,
                                    GetFileType(h) == FILE_TYPE_DISK, true)
          : GetLastError();
  if (error != ERROR_SUCCESS) {
    CloseHandle(h);
    if (error == ERROR_CANT_ACCESS_FILE)
      throw Failure(kPathFileAccessError,
                    "open " + name + ": a symbolic link, not followed");
    fail_with_win32(error, "open", name);
  }
  if (view && !held_elsewhere) {
    // Found free: read from here on sharing everything, so that the view
    // keeps nobody out, as a dry run must not.
    HANDLE shared =
        CreateFileW(path.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
    if (shared != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      h = shared;
    }
  }
  Handle handle = next_handle_++;
  open_[handle] = {h, name, !view, held_elsewhere};
  return handle;
}

Win32FileSystem::Open* Win32FileSystem::data_file_named(
    const std::string& name) {
  for (auto& [handle, open] : open_) {
    if (open.data && !open.held_elsewhere && open.name == name) return &open;
  }
  return nullptr;
}

std::size_t Win32FileSystem::read_at(Handle h, std::uint64_t offset, char* data,
                                     std::size_t size) {
  HANDLE file = handle_of(h);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at = at_offset(offset + done);
    DWORD chunk = chunk_of(size - done);
    DWORD n = 0;
    if (!ReadFile(file, data + done, chunk, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      fail_with_last_error("read", open_[h].name);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

void Win32FileSystem::write_at(Handle h, std::uint64_t offset, const char* data,
                               std::size_t size) {
  HANDLE file = handle_of(h);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at = at_offset(offset + done);
    DWORD chunk = chunk_of(size - done);
    DWORD n = 0;
    if (!WriteFile(file, data + done, chunk, &n, &at))
      fail_with_last_error("write", open_[h].name);
    if (n == 0) fail_with_win32(ERROR_DISK_FULL, "write", open_[h].name);
    done += n;
  }
}

std::uint64_t Win32FileSystem::size(Handle h) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(h), &size))
    fail_with_last_error("stat", open_[h].name);
  return static_cast<std::uint64_t>(size.QuadPart);
}

FileInfo Win32FileSystem::info(Handle h) {
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!GetFileInformationByHandle(handle_of(h), &by_handle))
    fail_with_last_error("stat", open_[h].name);
  FileInfo info;
  info.size =
      (std::uint64_t{by_handle.nFileSizeHigh} << 32) | by_handle.nFileSizeLow;
  info.directory = by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.symlink = by_handle.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  info.regular = !info.directory && !info.symlink;
  info.mode =
      by_handle.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;
  info.links = std::max<DWORD>(by_handle.nNumberOfLinks, 1);
  info.id = {by_handle.dwVolumeSerialNumber,
             (std::uint64_t{by_handle.nFileIndexHigh} << 32) |
                 by_handle.nFileIndexLow};
  info.modified = nanoseconds(by_handle.ftLastWriteTime);
  return info;
}

void Win32FileSystem::set_mode(Handle h, unsigned mode) {
  FILE_BASIC_INFO info;
  HANDLE file = handle_of(h);
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info))
    fail_with_last_error("chmod", open_[h].name);
  DWORD attributes = info.FileAttributes;
  if (mode & 0200)
    attributes &= ~FILE_ATTRIBUTE_READONLY;
  else
    attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == info.FileAttributes) return;
  info.FileAttributes = attributes;
  info.CreationTime.QuadPart = info.LastAccessTime.QuadPart =
      info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;  // kept
  if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info))
    fail_with_last_error("chmod", open_[h].name);
}

FileInfo Win32FileSystem::set_owner(Handle h, unsigned owner, unsigned group) {
  // Nothing to do: a Windows file has no user and group ids but an owner
  // and an access list, which a file created in the folder takes from the
  // folder as the file it replaces did.  stat() reports ids 0, so the
  // ids asked for are the ids the file has.
  FileInfo info;
  info.size = size(h);
  info.regular = true;
  info.owner = owner;
  info.group = group;
  return info;
}

bool Win32FileSystem::same_file(const std::string& name, Handle h) {
  // Files are told apart by volume serial number and file index.
  std::optional<VolumeFileId> open = file_id(handle_of(h));
  if (!open) fail_with_last_error("stat", open_[h].name);
  std::optional<VolumeFileId> entry = file_id_at(full_name(name, "stat"));
  return entry && *entry == *open;
}

OtherOpens Win32FileSystem::open_elsewhere(Handle h) {
  handle_of(h);
  OtherOpens found;
  found.open = open_[h].held_elsewhere;
  return found;
}

void Win32FileSystem::sync(Handle h) {
  if (!FlushFileBuffers(handle_of(h)))
    fail_with_last_error("sync", open_[h].name);
}

void Win32FileSystem::close(Handle h) {
  HANDLE file = handle_of(h);
  std::string name = open_[h].name;
  open_.erase(h);
  if (!CloseHandle(file)) fail_with_last_error("close", name);
}

void Win32FileSystem::remove(const std::string& name) {
  std::wstring path = full_name(name, "delete");
  if (is_running_program(path)) {
    delete_when_ended(path, name);
    return;
  }
  // Deleted through a handle on the entry itself, so that a link is
  // deleted, never the file it points at.  Without delete sharing from
  // whoever holds it open, the entry cannot be deleted (error 70).
  HANDLE h = CreateFileW(path.c_str(), DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    fail_for_directory(error, path, "delete", name);
    fail_with_win32(error, "delete", name);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  BOOL deleted = SetFileInformationByHandle(h, FileDispositionInfo,
                                            &disposition, sizeof disposition);
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!deleted) fail_with_win32(error, "delete", name);
}

void Win32FileSystem::rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(full_name(from, "rename").c_str(),
                   full_name(to, "rename").c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail_with_last_error("rename", from + " to " + to);
}

// A data file held here cannot be renamed over, by us or anybody: it is
// renamed aside through its own handle, which its DELETE access allows
// whoever else reads it, the temporary takes the free name, and the old
// file is deleted when the handle closes.
void Win32FileSystem::replace(const std::string& from, const std::string& to,
                              const std::string& aside) {
  Open* held = data_file_named(to);
  if (held == nullptr) {
    rename(from, to);
    return;
  }
  const std::wstring aside_path = full_name(aside, "rename");
  auto rename_held = [&](const std::wstring& target) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) +
                                      target.size() * sizeof(wchar_t));
    auto* rename_info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename_info->ReplaceIfExists = TRUE;
    rename_info->RootDirectory = nullptr;
    rename_info->FileNameLength =
        static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename_info->FileName, target.c_str(),
                target.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(held->handle, FileRenameInfo, rename_info,
                                      static_cast<DWORD>(buffer.size()));
  };
  if (!rename_held(aside_path))
    fail_with_last_error("rename", to + " to " + aside);
  if (!MoveFileExW(full_name(from, "rename").c_str(),
                   full_name(to, "rename").c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    rename_held(full_name(to, "rename"));  // back, if it can be
    fail_with_win32(error, "rename", from + " to " + to);
  }
  held->name = aside;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(held->handle, FileDispositionInfo, &disposition,
                             sizeof disposition);
  FlushFileBuffers(directory_);
}

bool Win32FileSystem::name_free(const std::string& name) {
  HANDLE h = CreateFileW(
      full_name(name, "stat").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
      error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
    return false;
  fail_with_win32(error, "stat", name);
}

void Win32FileSystem::sync_directory() {
  // Nothing to do: Windows has no sync of a directory's entries, and
  // MOVEFILE_WRITE_THROUGH has already made each rename durable before it
  // returned.
}

// A read-only volume (a write-protected medium, a share offered read-only)
// is told beforehand.  What a folder's access list allows is not: the
// renames are then tried, and their failure is reported.  An attribute that
// stops a rename is the read-only attribute, which the write protection
// already refuses.
DirectoryAccess Win32FileSystem::directory_access() {
  DirectoryAccess access;
  DWORD flags = 0;
  if (GetVolumeInformationByHandleW(directory_, nullptr, 0, nullptr, nullptr,
                                    &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME))
    access.read_only_medium = true;
  return access;
}

void Win32FileSystem::remove_if_interrupted(const std::string& name,
                                            bool armed) {
  std::wstring path = full_name(name, "delete");
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.owner == this && path == slot.path)
      InterlockedExchange(&slot.armed, 0);
  }
  if (!armed) return;
  if (path.size() >= std::size(g_interrupt_slots[0].path))
    throw Failure(kPathFileAccessError, "delete '" + name + "': name too long");
  at_interrupt(delete_armed_temporaries);
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.armed) continue;
    slot.owner = this;
    std::copy(path.begin(), path.end(), slot.path);
    slot.path[path.size()] = L'\0';
    InterlockedExchange(&slot.order, InterlockedIncrement(&g_next_order));
    InterlockedExchange(&slot.armed, 1);
    return;
  }
  throw Failure(kTooManyFiles, "delete '" + name + "': too many temporaries");
}

std::string Win32FileSystem::write_protection_hint(const std::string& name) {
  return "attrib -r " +
         (name.find(' ') == std::string::npos ? name : "\"" + name + "\"");
}

// The one-writer lock is a byte of the lock file, locked with LockFileEx:
// under Wine that is an fcntl() lock, which a Linux run's lock of the same
// byte meets, and a share's server makes a client's into one too.  The lock
// file stays once made (deleting it as a run ends would let another run
// lock a file nobody else can find), shared for every kind of access, so
// that any user's run can open it; whoever locks it checks that its name
// still leads to the file locked.  One that cannot be opened for writing
// and is not locked is replaced.  A lock file that cannot be opened at all
// for sharing is an earlier version's, held by its run.
namespace {

// What stands under the lock file's name when it is no lock file, as
// lock_trouble() says it; empty for a file (or nothing).
std::string not_a_lock_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  std::string_view what =
      (attributes & FILE_ATTRIBUTE_DIRECTORY)       ? "a directory"
      : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "a link"
                                                    : "";
  if (what.empty()) return {};
  return std::string(kLockFile) + " is " + std::string(what) +
         ", not a lock file: ask its owner or an administrator to remove it";
}

}  // namespace

// Windows files have no permission bits to give it: `mode` is not used.
// A directory or a link under its name is no lock file, and is refused.
LockAttempt Win32FileSystem::lock_directory(const LockFileMode&) {
  if (lock_ != nullptr) return LockAttempt::kTaken;
  lock_trouble_.clear();
  const std::wstring path = path_ + from_utf8(kLockFile);
  if (std::string what = not_a_lock_file(path); !what.empty()) {
    lock_trouble_ = what;
    return LockAttempt::kUnavailable;
  }
  constexpr DWORD kShareAll =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (int attempt = 0; attempt < 8; ++attempt) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_SHARING_VIOLATION) return LockAttempt::kBusy;
      if (error == ERROR_WRITE_PROTECT) return LockAttempt::kUnavailable;
      if (error != ERROR_ACCESS_DENIED)
        fail_with_win32(error, "lock directory", display_path_);
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return LockAttempt::kUnavailable;  // nothing can be made here
      HANDLE read_only =
          CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (read_only != INVALID_HANDLE_VALUE) {
        OVERLAPPED at = lock_byte();
        const bool free = LockFileEx(
            read_only, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
            1, 0, &at);
        if (free) UnlockFileEx(read_only, 0, 1, 0, &at);
        CloseHandle(read_only);
        if (!free) return LockAttempt::kBusy;
      }
      if (!DeleteFileW(path.c_str())) {
        lock_trouble_ = std::string(kLockFile) +
                        " may not be used by this user, who may not make it "
                        "again: ask its owner or an administrator to remove it";
        return LockAttempt::kUnavailable;
      }
      continue;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      lock_trouble_ = std::string(kLockFile) +
                      " is not a file on a disk, not a lock file: ask its "
                      "owner or an administrator to remove it";
      return LockAttempt::kUnavailable;
    }
    OVERLAPPED at = lock_byte();
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    1, 0, &at)) {
      const DWORD error = GetLastError();
      CloseHandle(h);
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return LockAttempt::kBusy;
      fail_with_win32(error, "lock directory", display_path_);
    }
    std::optional<VolumeFileId> locked = file_id(h);
    if (locked && locked == file_id_at(path)) {
      lock_ = h;
      return LockAttempt::kTaken;
    }
    CloseHandle(h);  // replaced meanwhile: the new one is the lock file now
  }
  return LockAttempt::kBusy;
}

void Win32FileSystem::unlock_directory() {
  // Closing the handle drops its lock; the file stays for the next run.
  if (lock_ == nullptr) return;
  CloseHandle(lock_);
  lock_ = nullptr;
}

LockState Win32FileSystem::directory_locked() {
  lock_trouble_.clear();
  const std::wstring path = path_ + from_utf8(kLockFile);
  if (std::string what = not_a_lock_file(path); !what.empty()) {
    lock_trouble_ = what;
    return LockState::kUnknown;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return LockState::kFree;
    // An earlier version's lock file, held open without sharing.
    if (error == ERROR_SHARING_VIOLATION) return LockState::kHeld;
    // Cannot be looked at (another user's): unknown, not a failure.
    lock_trouble_ = std::string(kLockFile) + ": " + win32_message(error);
    return LockState::kUnknown;
  }
  OVERLAPPED at = lock_byte();
  LockState state = LockState::kFree;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                 0, &at)) {
    UnlockFileEx(h, 0, 1, 0, &at);
  } else {
    DWORD error = GetLastError();
    state = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                ? LockState::kHeld
                : LockState::kUnknown;
  }
  CloseHandle(h);
  return state;
}

std::vector<InheritedDescriptor> Win32FileSystem::inherited_descriptors() {
  std::vector<InheritedDescriptor> inherited;
  constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                 STD_ERROR_HANDLE};
  for (int number = 0; number <= 2; ++number) {
    HANDLE h = GetStdHandle(kStandard[number]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        GetFileType(h) != FILE_TYPE_DISK)
      continue;
    if (std::optional<VolumeFileId> id = file_id(h))
      inherited.push_back({number, {id->volume, id->index}});
  }
  return inherited;
}

}  // namespace zt
