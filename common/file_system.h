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
#include <functional>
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
  // Attributes that stop even the owner and the superuser from renaming or
  // deleting the entry, and from renaming over it; false where the system
  // cannot tell.  An immutable directory takes no new entry and loses none,
  // an append-only one loses none.
  bool immutable = false;    // no change at all (chattr +i)
  bool append_only = false;  // only appended to (chattr +a)
  // Another file system, or another file of this one, is mounted on the
  // entry (a bind mount): no rename can take its place.
  bool mount_root = false;
  // A directory in which only an entry's owner, the directory's owner or
  // the superuser may delete or rename that entry (the sticky bit), however
  // freely others may create entries in it.
  bool sticky = false;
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
  // An existing file, read only; one that another program holds open for
  // writing is read all the same (on Windows too).
  kReadOnly,
  kReadOnlyNoFollow,  // an existing file, read only, never through a link
  // A data file: read only, created empty if missing, never through a
  // link, and watched for other programs that open it (open_elsewhere).
  // Opened once per run: every read goes through this handle, since a
  // second open of the file, even by this program, counts as another
  // program's.
  kData,
  // A data file as kData would find it, for a dry run of a program that
  // opens it so: read only, never created, never through a link, and
  // open_elsewhere() tells whether another program holds it now, as it
  // would for kData; but nobody is kept out, and nothing is watched.
  kDataView,
};

// Another program's hold on a data file, as open_elsewhere() sees it.
struct OtherOpens {
  bool open = false;  // another program has the file open, or opened it
  // The processes seen holding it, "process 4711, dosbox"; empty when the
  // system does not let them be seen (another user's, another computer's).
  std::vector<std::string> holders;
};

// What this process may do to the directory's entries, as the system
// judges it beforehand (access(2) and the mount's flags; on Windows the
// volume's).
struct DirectoryAccess {
  // The medium is read-only (mounted so, or write-protected): nothing in
  // the directory can be created, written, renamed or deleted.
  bool read_only_medium = false;
  // This user may create, rename and delete entries here (the directory's
  // permission bits, its access list, the user's groups and privileges).
  bool may_change_entries = true;
};

// The one-writer lock on the directory.
enum class LockAttempt {
  kTaken,  // held by this run until the FileSystem is gone
  kBusy,   // another run holds it
  // It cannot be taken here (a read-only medium or directory, or a lock
  // file this user can neither use nor make again: lock_trouble() says
  // which): a run that finds nothing to write may go on without it.
  kUnavailable,
};
enum class LockState {
  kFree,
  kHeld,  // another run holds it now
  // The file system cannot tell (locks not supported), or the lock file
  // cannot be looked at (lock_trouble() says why).
  kUnknown,
};

// What the lock file is to be: its permission bits, and the group of those
// who may write the data (none: whatever it has).
struct LockFileAccess {
  LockFileAccess(unsigned mode = 0600, std::optional<unsigned> group = {})
      : mode(mode), group(group) {}
  unsigned mode;
  std::optional<unsigned> group;
};
// Asked for when it is needed.
using LockFileMode = std::function<LockFileAccess()>;

// A descriptor the program was started with (inherited from whoever
// started it), open on the file `id`: 0, 1 and 2 are standard input,
// output and error.
struct InheritedDescriptor {
  int number = 0;
  FileId id;
  // False where no entry of the directory can be this file: a pipe, a
  // socket, a terminal or another device, each on a file system of its own
  // (a regular file or a directory may be mounted onto an entry from
  // anywhere, so is always true), so that nothing need be looked up to
  // tell it apart from the database's files.
  bool may_be_entry = true;
  bool operator==(const InheritedDescriptor&) const = default;
};

class FileSystem {
 public:
  using Handle = int;
  virtual ~FileSystem() = default;

  // Who the program runs as, in the terms the directory's owners are given
  // in.  `superuser`: may delete and rename any entry, even in a sticky
  // directory (root, or a process with that capability).  Where files have
  // no owners (Windows) user 0 and no superuser.
  struct Caller {
    unsigned user = 0;
    bool superuser = false;
  };
  virtual Caller caller() = 0;
  // The directory itself, as stat() describes an entry.
  virtual FileInfo directory_info() = 0;
  // The name of the user `id`, for what the user is told; its number where
  // the system knows no name for it.
  virtual std::string user_name(unsigned id) { return std::to_string(id); }

  // Entry names, any order.  Read afresh from the directory at each call,
  // unless the implementation keeps a listing (PosixFileSystem): then as
  // read at the first call after the construction, after refresh_listing()
  // or after lock_directory(), with this program's own creations, renames
  // and deletions since.  A run reads the directory afresh where another
  // program's change since would matter: once it holds the lock, and just
  // before its commit point.
  virtual std::vector<std::string> list() = 0;
  // The next list() reads the directory afresh, in a new stream (a rewound
  // one may be read from what a share's client kept of the last listing).
  virtual void refresh_listing() {}
  virtual std::optional<FileInfo> stat(const std::string& name) = 0;
  virtual Handle open(const std::string& name, OpenMode mode) = 0;
  // Reads up to `size` bytes; fewer only at the end of the file.
  virtual std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                              std::size_t size) = 0;
  virtual void write_at(Handle h, std::uint64_t offset, const char* data,
                        std::size_t size) = 0;
  virtual std::uint64_t size(Handle h) = 0;
  // What the open file is now (as stat would describe it); for a file open
  // as kData an implementation may give it as it was when opened.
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
  // For a file open as kData: whether the system itself proves that nobody
  // has written to it since it was opened here, so that what was read
  // through `h` is what it holds.  Only a proof counts: by default, and
  // wherever the system cannot give one, false.  (On Linux, a write lease
  // granted at the open and still held: see PosixFileSystem.)
  virtual bool unwritten_since_open(Handle) { return false; }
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
  // What this run may do to the directory's entries; it never fails, and
  // where the system cannot tell it says what the run may try.
  virtual DirectoryAccess directory_access() = 0;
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
  // The permission bits a new file made here gets when nothing else decides
  // them: 0666 less the umask.  For a data file that is made anew rather
  // than replaced, which would otherwise keep its temporary's private mode.
  virtual unsigned new_file_mode() { return 0644; }

  // The one-writer lock on the directory, for a run that may change it.
  // Never waits, never follows a link, and takes nothing but a regular file
  // for the lock file.  The lock file gets the permission bits and the
  // group `mode()` gives (those who may write the data, directory_lock.h),
  // so that nobody else may even open it; one found with other bits or
  // another group that nobody holds is made again where it can be.  `mode` is
  // asked only once the lock is held, and only where files have such bits: what
  // it looks at (on Windows a look opens a file) must not disturb a run at
  // work.
  virtual LockAttempt lock_directory(const LockFileMode& mode) = 0;
  // Lets the lock go before the FileSystem is gone, for a run that has
  // finished with the directory but still waits (a screen's key): the
  // others need not wait with it.  Nothing when it is not held.
  virtual void unlock_directory() = 0;
  // Whether another run holds that lock now; takes nothing, never waits.
  virtual LockState directory_locked() = 0;
  // Why the last lock_directory() was kUnavailable, or the last
  // directory_locked() kUnknown, when a lock file stands in the way: one
  // line naming it and who may remove it ("ZT-TOOLS.LCK is a FIFO, not a
  // lock file, and belongs to nobody: ask them or the superuser to remove
  // it").  Empty when nothing does (a read-only medium, no locks at all).
  virtual std::string lock_trouble() { return {}; }

  // The descriptors the program was started with that are open on a file
  // (on Windows the three standard handles), leaving out those this file
  // system opened itself: to be compared with the database's files before
  // anything is read or written (inherited.h).
  virtual std::vector<InheritedDescriptor> inherited_descriptors() {
    return {};
  }
};

// The lock file both builds lock a byte of, on any medium, a share included.
inline constexpr const char* kLockFile = "ZT-TOOLS.LCK";

}  // namespace zt

#endif  // ZT_COMMON_FILE_SYSTEM_H_
