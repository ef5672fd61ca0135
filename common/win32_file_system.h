// The real directory, over Win32 (built for Windows only).
//
// Every operation is a wide-character Win32 call on the directory's full
// path and the entry name.  The directory itself is held open, without
// delete sharing, for the program's run, so that it cannot be renamed or
// deleted under the program between calls.
//
// What POSIX does with flags is done here with Win32's own means:
//   - a temporary is created with CREATE_NEW, never through a reparse point
//     (symbolic link or junction): an entry that is one is refused;
//   - every file is opened with sharing that lets other readers in but no
//     writer, and a file that somebody else holds open for writing (the DOS
//     application in an emulator, an editor) gives error 70;
//   - a data file (kData) is opened with DELETE access, sharing reading
//     only: should that be refused, somebody holds the file for writing, or
//     without sharing its deletion, and open_elsewhere() says so; once it
//     is granted, no such holder can come in until it is closed;
//   - a replacement is MoveFileExW with MOVEFILE_REPLACE_EXISTING and
//     MOVEFILE_WRITE_THROUGH; a data file held here is first renamed aside
//     through its own handle (replace(), see replacement.h), since no
//     rename can go over a file that is open; a sync is FlushFileBuffers;
//   - permission bits are the read-only attribute: no write bit for the
//     owner sets it, any clears it;
//   - stat() describes a reparse point itself, as a symbolic link with its
//     target, and counts hard links with nNumberOfLinks;
//   - the one-writer lock is LockFileEx on a byte of the lock file, which
//     a Linux run on the same share sees (posix_file_system.h).
// Win32 errors map to the error codes of their POSIX counterparts
// (error_code_for_win32, win32.h).
//
// The directory path and the entry names are UTF-8; a long directory path
// is used in its \\?\ form.
#ifndef ZT_COMMON_WIN32_FILE_SYSTEM_H_
#define ZT_COMMON_WIN32_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <string>

#include "common/file_system.h"

namespace zt {

// Why an entry that open() has opened is refused, as a Win32 error, or 0:
// a reparse point (symbolic link, junction) opened without following it,
// where no link may be (the Windows form of O_NOFOLLOW); a directory; a
// device or pipe, which is no record file.
unsigned long refusal_of_opened_entry(unsigned long attributes, bool disk_file,
                                      bool no_follow);

class Win32FileSystem : public FileSystem {
 public:
  // Throws Failure when `path` cannot be opened as a directory.
  explicit Win32FileSystem(const std::string& path);
  ~Win32FileSystem() override;
  Win32FileSystem(const Win32FileSystem&) = delete;
  Win32FileSystem& operator=(const Win32FileSystem&) = delete;

  // No owners a run could compare, and no sticky directories: what stops
  // a user from deleting another's file is the folder's access list.
  Caller caller() override { return {}; }
  FileInfo directory_info() override;
  std::vector<std::string> list() override;
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  std::uint64_t size(Handle h) override;
  FileInfo info(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  // A no-op: Windows files have no user and group ids (see the source).
  FileInfo set_owner(Handle h, unsigned owner, unsigned group) override;
  // By volume serial number and file index.
  bool same_file(const std::string& name, Handle h) override;
  // What the open of a kData file found; nothing for other files, whose
  // holders cannot be looked for beside this program's own handle.
  OtherOpens open_elsewhere(Handle h) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  // The running program's own file (own_program_file) is deleted once the
  // program has ended: see win32_file_system.cc.
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void replace(const std::string& from, const std::string& to,
               const std::string& aside) override;
  void sync_directory() override;
  DirectoryAccess directory_access() override;
  // A file made under the name and deleted as it is closed tells.
  bool name_free(const std::string& name) override;
  // Armed names are deleted by a cleanup that Ctrl-C, Ctrl-Break and the
  // console being closed run first (at_interrupt, win32.h).
  void remove_if_interrupted(const std::string& name, bool armed) override;
  std::string write_protection_hint(const std::string& name) override;
  // The one-writer lock: a byte of the lock file kLockFile (see the source).
  LockAttempt lock_directory(const LockFileMode& mode) override;
  void unlock_directory() override;
  LockState directory_locked() override;
  std::string lock_trouble() override { return lock_trouble_; }
  // The three standard handles that are files on a disk.
  std::vector<InheritedDescriptor> inherited_descriptors() override;

  // The directory's full path, with a trailing backslash.
  const std::wstring& path() const { return path_; }
  // The volume and file index of the directory, to tell whether a file
  // lies in it.
  std::uint64_t volume() const { return volume_; }
  std::uint64_t file_index() const { return file_index_; }

 private:
  std::wstring full_name(const std::string& name, const char* op) const;
  void* handle_of(Handle h) const;

  void* directory_ = nullptr;  // HANDLE
  void* lock_ = nullptr;       // HANDLE of the lock file, while held
  std::string lock_trouble_;
  std::wstring path_;
  std::string display_path_;
  std::uint64_t volume_ = 0, file_index_ = 0;
  struct Open {
    void* handle;  // HANDLE
    std::string name;
    bool data = false;            // opened as kData, with DELETE access
    // A kData or kDataView open that had to share more.
    bool held_elsewhere = false;
  };
  Open* data_file_named(const std::string& name);
  // kData, or with `view` kDataView.
  Handle open_data(const std::string& name, const std::wstring& path,
                   bool view);
  std::map<Handle, Open> open_;
  Handle next_handle_ = 1;
};

}  // namespace zt

#endif  // ZT_COMMON_WIN32_FILE_SYSTEM_H_
