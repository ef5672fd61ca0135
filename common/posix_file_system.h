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
#ifndef ZT_COMMON_POSIX_FILE_SYSTEM_H_
#define ZT_COMMON_POSIX_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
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

  std::vector<std::string> list() override;
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  std::uint64_t size(Handle h) override;
  FileInfo info(Handle h) override;
  void will_read_sequentially(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  FileInfo set_owner(Handle h, unsigned owner, unsigned group) override;
  bool same_file(const std::string& name, Handle h) override;
  OtherOpens open_elsewhere(Handle h) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void replace(const std::string& from, const std::string& to,
               const std::string& aside) override;
  void sync_directory() override;
  // The names armed are kept in a small table that a signal handler reads;
  // the handler deletes them, then hands the signal on to the handler that
  // was there before it (or to the default action).
  void remove_if_interrupted(const std::string& name, bool armed) override;
  std::string write_protection_hint(const std::string& name) override;
  LockAttempt lock_directory() override;
  void unlock_directory() override;
  LockState directory_locked() override;

  // Device and inode of the directory, to tell whether a path lies in it.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  static constexpr std::uint64_t kWriteBackBytes = 1024 * 1024;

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
  };
  OpenFile& file(Handle h);
  void start_write_back(Handle h, OpenFile& f);
  void take_lease(Handle h, OpenFile& f);
  void let_go(Handle h, OpenFile& f);

  int dir_fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::map<Handle, OpenFile> files_;
  int lock_fd_ = -1;  // the lock file, while this run holds its lock
};

}  // namespace zt

#endif  // ZT_COMMON_POSIX_FILE_SYSTEM_H_
