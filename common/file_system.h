// The file-system interface: one directory's files.
//
// Everything the programs do to files goes through FileSystem.  The real
// directory is PosixFileSystem (posix_file_system.h) or Win32FileSystem
// (win32_file_system.h); tests use the in-memory MemoryFileSystem
// (memory_file_system.h), which can fail any call, and zt-check runs the
// programs over DryRunFileSystem (dry_run_file_system.h).
//
// Names are plain entry names (no '/'), used exactly as given; matching
// without regard to case is done above this interface (names.h).  Every
// method throws Failure (errors.h) on error.
//
// Other programs share the directory: the database application (often in
// an emulator that holds its files open for as long as it runs), a share's
// other clients.  A data file the programs may replace is opened as kData:
// read only, never through a link, and watched, so that open_elsewhere()
// can tell whether another program has it open now or has opened it since.
#ifndef ZT_COMMON_FILE_SYSTEM_H_
#define ZT_COMMON_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace zt {

// Which file an entry is, apart from its name: device and inode, or on
// Windows volume serial number and file index.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// What stat() finds under a name, or info() of an open file.  A symbolic
// link is never followed: it is described itself, with what it points at.
struct FileInfo {
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  bool regular = false;
  bool directory = false;
  unsigned owner = 0;  // user and group ids
  unsigned group = 0;
  bool symlink = false;
  std::uint64_t links = 1;  // the file's names (hard links)
  std::string link_target;  // of a symbolic link
  FileId id;
  // The modification time, in nanoseconds, as finely as the system keeps it
  // (on FAT two seconds): equal times say little, different ones that the
  // file was written.
  std::int64_t modified = 0;
};

enum class OpenMode {
  kReadWriteCreate,  // read and write, created empty if missing, never
                     // truncated, never through a link
  kCreateNew,        // a new file only: exclusive, never through a link
  // A new file only, as kCreateNew, removed should the program be
  // interrupted (remove_if_interrupted) from the moment it exists: there is
  // no instant at which it exists unarmed.
  kCreateTemporary,
  kReadOnly,          // an existing file, read only
  kReadOnlyNoFollow,  // an existing file, read only, never through a link
  // A data file: read only, created empty if missing, never through a
  // link, and watched for other programs that open it (open_elsewhere).
  // Opened once per run: every read goes through this handle, since a
  // second open of the file, even by this program, counts as another
  // program's.
  kData,
};

// Another program's hold on a data file, as open_elsewhere() sees it.
struct OtherOpens {
  bool open = false;  // another program has the file open, or opened it
  // The processes seen holding it, "process 4711, dosbox"; empty when the
  // system does not let them be seen (another user's, another computer's).
  std::vector<std::string> holders;
};

// The one-writer lock on the directory.
enum class LockAttempt {
  kTaken,  // held by this run until the FileSystem is gone
  kBusy,   // another run holds it
  // It cannot be taken here at all (a read-only medium or directory): a run
  // that finds nothing to write may go on without it.
  kUnavailable,
};
enum class LockState {
  kFree,
  kHeld,     // another run holds it now
  kUnknown,  // the file system cannot tell (locks not supported)
};

class FileSystem {
 public:
  using Handle = int;
  virtual ~FileSystem() = default;

  // Entry names, any order, read afresh from the directory at each call.
  virtual std::vector<std::string> list() = 0;
  virtual std::optional<FileInfo> stat(const std::string& name) = 0;
  virtual Handle open(const std::string& name, OpenMode mode) = 0;
  // Reads up to `size` bytes; fewer only at the end of the file.
  virtual std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                              std::size_t size) = 0;
  virtual void write_at(Handle h, std::uint64_t offset, const char* data,
                        std::size_t size) = 0;
  virtual std::uint64_t size(Handle h) = 0;
  // What the open file is now (as stat would describe it).
  virtual FileInfo info(Handle h) = 0;
  // A hint that the file will be read once from its start to its end, so
  // that the system may read ahead further.  Never fails; by default, and
  // where the system takes no such hint, it does nothing.
  virtual void will_read_sequentially(Handle) {}
  virtual void set_mode(Handle h, unsigned mode) = 0;
  // Gives the open file that owner and group.  Where the system allows only
  // the group (a user who is not the superuser, and a member of the group),
  // the file gets the group alone; where it allows neither, nothing changes.
  // Returns the owner and group the file has afterwards (in `owner` and
  // `group`, the rest as stat gives it); throws only on other errors.
  virtual FileInfo set_owner(Handle h, unsigned owner, unsigned group) = 0;
  // Whether the entry `name` is itself the file open as `h`: the same file,
  // not a link to it nor another file put there since it was opened.
  virtual bool same_file(const std::string& name, Handle h) = 0;
  // For a file open as kData: whether another program has it open, or has
  // opened it since it was opened here, and who, where that can be seen.
  virtual OtherOpens open_elsewhere(Handle h) = 0;
  virtual void sync(Handle h) = 0;
  virtual void close(Handle h) = 0;
  virtual void remove(const std::string& name) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // `from` takes the place of `to`, as rename does.  Where `to` is open
  // here as kData and the system cannot rename over an open file (Windows
  // without POSIX semantics), the file under `to` is first renamed to
  // `aside` through its own handle and deleted once `from` is in place, so
  // that no holder it had before can make the replacement fail.  `aside`
  // must be free; on other systems it is never used.
  virtual void replace(const std::string& from, const std::string& to,
                       const std::string& aside) = 0;
  virtual void sync_directory() = 0;
  // Whether a new entry could be made under `name` now: none is there, nor
  // one on its way out (on Windows a file deleted while somebody holds it
  // open keeps its name until then, though stat no longer finds it).
  virtual bool name_free(const std::string& name) { return !stat(name); }
  // While `armed`, the entry `name` is deleted should the program be
  // interrupted (SIGINT, SIGTERM, SIGHUP or SIGQUIT; on Windows Ctrl-C,
  // Ctrl-Break or a closed console), and the interrupt then ends it as it
  // would have: for temporary files, which hold disk space and are of no
  // use once the run that writes them is gone.  The names are deleted in
  // the reverse order of their arming, the first one armed last, once the
  // others' deletion is on the disk: it marks the others as this program's.
  virtual void remove_if_interrupted(const std::string& name, bool armed) = 0;
  // How to lift the write protection of the entry `name`, as a command the
  // user can type ("chmod u+w REVIEW.ZTF").
  virtual std::string write_protection_hint(const std::string& name) = 0;

  // The one-writer lock on the directory, for a run that may change it.
  // Never waits.
  virtual LockAttempt lock_directory() = 0;
  // Lets the lock go before the FileSystem is gone, for a run that has
  // finished with the directory but still waits (a screen's key): the
  // others need not wait with it.  Nothing when it is not held.
  virtual void unlock_directory() = 0;
  // Whether another run holds that lock now; takes nothing, never waits.
  virtual LockState directory_locked() = 0;
};

// The lock file both builds lock a byte of, on any medium, a share included.
inline constexpr const char* kLockFile = "ZT-TOOLS.LCK";

}  // namespace zt

#endif  // ZT_COMMON_FILE_SYSTEM_H_
