// The file-system interface: one directory's files.
//
// Everything the programs do to files goes through FileSystem.  The real
// directory is PosixFileSystem (posix_file_system.h); tests use the
// in-memory MemoryFileSystem (memory_file_system.h), which can fail any call.
//
// Names are plain entry names (no '/'), used exactly as given; matching
// without regard to case is done above this interface (names.h).  Every
// method throws Failure (errors.h) on error.
#ifndef ZT_COMMON_FILE_SYSTEM_H_
#define ZT_COMMON_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace zt {

// What stat() finds under a name.  A symbolic link is never followed: it is
// described itself, with what it points at.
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
};

enum class OpenMode {
  kReadWriteCreate,   // read and write, created empty if missing, never
                      // truncated, never through a link
  kCreateNew,         // a new file only: exclusive, never through a link
  kReadOnly,          // an existing file, read only
  kReadOnlyNoFollow,  // an existing file, read only, never through a link
};

class FileSystem {
 public:
  using Handle = int;
  virtual ~FileSystem() = default;

  virtual std::vector<std::string> list() = 0;  // entry names, any order
  virtual std::optional<FileInfo> stat(const std::string& name) = 0;
  virtual Handle open(const std::string& name, OpenMode mode) = 0;
  // Reads up to `size` bytes; fewer only at the end of the file.
  virtual std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                              std::size_t size) = 0;
  virtual void write_at(Handle h, std::uint64_t offset, const char* data,
                        std::size_t size) = 0;
  virtual std::uint64_t size(Handle h) = 0;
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
  virtual void sync(Handle h) = 0;
  virtual void close(Handle h) = 0;
  virtual void remove(const std::string& name) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void sync_directory() = 0;
  // While `armed`, the entry `name` is deleted should SIGINT, SIGTERM or
  // SIGHUP end the program (the signal then ends it as it would have): for
  // temporary files, which hold disk space and are of no use once the run
  // that writes them is gone.
  virtual void remove_if_interrupted(const std::string& name, bool armed) = 0;

  // The one-writer lock on the directory, for a run that may change it:
  // held until this object is gone.  Returns false, taking nothing, when
  // another run holds it.  Never waits.
  virtual bool lock_directory() = 0;
  // Whether another run holds that lock now; takes nothing, never waits.
  virtual bool directory_locked() = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_FILE_SYSTEM_H_
