// The real directory, over POSIX.
//
// The directory is opened once and every operation is made relative to its
// descriptor (the *at() calls), so that the directory cannot change under
// the program between calls and no name can reach outside it.
//
// The disk is kept busy while a program still works: files are read with
// the system's read-ahead for sequential reading, and each stretch of
// kWriteBackBytes written from start to end is handed to the disk at once
// (on Linux), as is what a file still holds unsynced when it is closed or
// when another file is synced.  A sync then waits only for the rest.  None of
// this changes what a sync promises, nor what a failure reports: a failed
// write-back shows at the sync.
//
// Other programs (open_elsewhere): on Linux a data file opened as kData
// gets a write lease (F_SETLEASE), which the kernel grants only while no
// other descriptor of the file is open anywhere, and breaks as soon as
// anyone opens it; the lease is held until the file is closed.  Where no
// lease can be had (a user who does not own the file, a file system without
// leases) the processes holding the file are looked for in /proc, which
// shows the superuser every process and anyone else their own.  A share's
// other computers are never seen.
//
// The one-writer lock is a byte of the lock file kLockFile, locked with an
// open-file-description lock (F_OFD_SETLK) where there is one, else a
// classic fcntl() lock: the kind of lock a Windows build's LockFileEx is
// under Wine, and what a share's server maps a client's LockFileEx to.
// The lock file only ever holds a write lock of a run: a read lock (which
// needs only read access) is nobody's run, and a lock file someone holds so
// is made again.  A lock file this user cannot open at all is looked up in
// /proc/locks for a holder, where /proc/locks is seen to name this file
// system's files as stat does; elsewhere it is not made again.
#ifndef ZT_COMMON_POSIX_FILE_SYSTEM_H_
#define ZT_COMMON_POSIX_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/file_system.h"

namespace zt {

class PosixFileSystem : public FileSystem {
 public:
  // Throws Failure when `path` cannot be opened as a directory.
  explicit PosixFileSystem(const std::string& path);
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

  Caller caller() override;
  FileInfo directory_info() override;
  std::string user_name(unsigned id) override;  // from the user database
  // Keeps its listing (file_system.h): each listing costs a dozen calls,
  // and a run looks names up many times between the two that matter.
  std::vector<std::string> list() override;
  void refresh_listing() override { listing_.reset(); }
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  // Of a file open as kData: as it was when opened, the stat taken then
  // (what changes since is the re-check's to find, by name).
  std::uint64_t size(Handle h) override;
  FileInfo info(Handle h) override;
  void will_read_sequentially(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  FileInfo set_owner(Handle h, unsigned owner, unsigned group) override;
  bool same_file(const std::string& name, Handle h) override;
  OtherOpens open_elsewhere(Handle h) override;
  // True only while the write lease taken as the file was opened (kData) is
  // held: the kernel grants one only when no other descriptor of the file
  // is open and no writable shared mapping of it exists, and breaks it at
  // the next open(2) or truncate(2) of the file by anyone, so that nobody
  // can have written to it since.  A lease is granted only to the file's
  // owner (or a holder of CAP_LEASE), where leases are enabled
  // (fs.leases-enable) and the file system has them.  Never on a network
  // file system or through FUSE, whose other clients' writes break no
  // lease here, nor for a file let go for a rename.
  bool unwritten_since_open(Handle h) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void replace(const std::string& from, const std::string& to,
               const std::string& aside) override;
  void sync_directory() override;
  DirectoryAccess directory_access() override;
  // The names armed are kept in a small table that a signal handler reads;
  // the handler deletes them, then hands the signal on to the handler that
  // was there before it (or to the default action).
  void remove_if_interrupted(const std::string& name, bool armed) override;
  std::string write_protection_hint(const std::string& name) override;
  unsigned new_file_mode() override;
  LockAttempt lock_directory(const LockFileMode& mode) override;
  void unlock_directory() override;
  LockState directory_locked() override;
  std::string lock_trouble() override { return lock_trouble_; }
  // The descriptors open now that are none of this file system's, read from
  // /proc/self/fd (or, without /proc, each number up to the limit).
  std::vector<InheritedDescriptor> inherited_descriptors() override;

  // Device and inode of the directory, to tell whether a path lies in it.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // A file written from start to end is handed to the disk in stretches
  // this long as it is written (the sync before its rename then waits for
  // the last stretch only): kWriteBackBytes for its first
  // kLongWriteBackFrom bytes, so that a file of a few megabytes is on its
  // way early, kLongWriteBackBytes after, so that a long one costs fewer
  // calls.
  static constexpr std::uint64_t kWriteBackBytes = 1024 * 1024;
  static constexpr std::uint64_t kLongWriteBackBytes = 4 * 1024 * 1024;
  static constexpr std::uint64_t kLongWriteBackFrom = 8 * 1024 * 1024;
  // What the system reads ahead of a first read unasked (Linux's default
  // window): a data file no longer than that is read whole at its first
  // read anyway.
  static constexpr std::uint64_t kReadAheadAnyway = 128 * 1024;

  // Called by lock_directory() between the lock file's opening and its
  // locking, where another run may delete it and make it again: for tests,
  // which play that run there.
  std::function<void()> after_lock_file_opened;

 private:
  // What became of the lease asked for on a kData file.
  enum class Lease {
    kNone,        // not a data file
    kHeld,        // granted: broken the moment anyone else opens the file
    kBusy,        // refused: the file is open elsewhere
    kNotAllowed,  // refused: not the file's owner, or no leases here
  };
  struct OpenFile {
    std::string name;  // for error details
    // The stretch written from start to end and not yet handed to the disk.
    std::uint64_t unwritten_from = 0;
    std::uint64_t unwritten_to = 0;
    Lease lease = Lease::kNone;
    bool released = false;  // let go for a rename (let_go)
    bool view = false;      // opened as kDataView
    // A data file (kData) as it was when opened, which info() and size()
    // give from then on: what changes since is the re-check's to find, by
    // name (Replacement::commit).
    std::optional<FileInfo> opened;
  };
  OpenFile& file(Handle h);
  void start_write_back(Handle h, OpenFile& f);
  void take_lease(Handle h, OpenFile& f);
  void let_go(Handle h, OpenFile& f);
  // What statx(2) tells of an entry beyond stat(2) and FileInfo.
  struct Attributes {
    std::optional<bool> mount_root;  // unknown where the kernel does not say
    std::optional<std::uint64_t> mount_id;
  };
  // What stat(2) tells of `name` in `dir_fd` (empty: the file open as
  // `dir_fd`), never through a link, with the attributes: one call where
  // the system has statx.  False, with errno set, where it fails.
  static bool describe(int dir_fd, const char* name, FileInfo& info,
                       Attributes& a);
  // Whether the entry `name`, which `info` and `a` describe, is a mount
  // point.
  bool mount_point(const FileInfo& info, const Attributes& a,
                   const std::string& name) const;
  // The directory's path from the root, as the system has it now.
  std::string real_path() const;

  int dir_fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::optional<std::uint64_t> directory_mount_id_;
  std::map<Handle, OpenFile> files_;
  // Whether this user could delete the lock file `lock` describes (and so
  // make it again): the directory writable, and not sticky or this user's
  // or the lock file's.
  bool may_remove_lock(const struct stat& lock);
  // Why the lock file `st` describes (opened or not) is no use to this
  // user: `what` it is, then who may remove it; with `what` empty, that it
  // is a file this user may neither use nor make again.
  std::string lock_trouble_for(const struct stat& st, std::string_view what);

  int lock_fd_ = -1;  // the lock file, while this run holds its lock
  std::string lock_trouble_;
  // statfs's f_type of the directory, looked at once: an open descriptor
  // stays on the file system it was opened on.
  long directory_kind_ = 0;
  long directory_kind();
  static constexpr std::size_t kListingBufferBytes = 32 * 1024;
  std::unique_ptr<char[]> listing_buffer_;
  // The last listing read, with this program's changes since.
  std::optional<std::vector<std::string>> listing_;
  void listed(const std::string& name, bool there);
};

}  // namespace zt

#endif  // ZT_COMMON_POSIX_FILE_SYSTEM_H_
