// A dry run over a real directory.
//
//   DryRunFileSystem dry(directory);
//   run_the_program(dry);               // believes it changed the files
//   for (const FileChange& c : dry.changes()) ...
//
// Reads come from the directory underneath as it is.  Every write, creation,
// rename and deletion is kept in memory and shadows the real entries for
// later reads and listings, so that a program run over it takes the very
// decisions it would take over the real directory.  Nothing ever reaches the
// directory underneath: it is only listed, looked at, opened read-only and
// read.  Syncs do nothing.
//
// A failure that comes from the directory underneath (a file that cannot be
// read, a directory in place of a file) shows as it would in a real run; one
// that only writing would meet (a full disk) cannot show.  What the system
// tells beforehand of what stops a rename (directory_access(), a file's
// attributes) is the directory underneath's, so that a run that looks at it
// first refuses as the real one would.
#ifndef ZT_COMMON_DRY_RUN_FILE_SYSTEM_H_
#define ZT_COMMON_DRY_RUN_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"

namespace zt {

// What a dry run would have changed in the directory.
struct FileChange {
  std::string name;        // the entry's name in the directory
  bool deleted = false;    // gone; otherwise written (or created) anew
  bool existed = false;    // the directory holds an entry of that name now
  std::uint64_t size = 0;  // the new length, when written
  bool operator==(const FileChange&) const = default;
};

class DryRunFileSystem : public FileSystem {
 public:
  explicit DryRunFileSystem(FileSystem& base);
  ~DryRunFileSystem() override;

  // The entries that differ from the directory underneath, by name.
  std::vector<FileChange> changes();

  // The first failure the directory underneath gave, if any: the run's
  // outcome then says more about this reading than about the real run.
  const std::optional<Failure>& failure_underneath() const {
    return failure_underneath_;
  }

  Caller caller() override;
  FileInfo directory_info() override;
  std::string user_name(unsigned id) override;
  std::vector<std::string> list() override;
  void refresh_listing() override;
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  std::uint64_t size(Handle h) override;
  FileInfo info(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  FileInfo set_owner(Handle h, unsigned owner, unsigned group) override;
  bool same_file(const std::string& name, Handle h) override;
  // What the directory underneath tells of a file read from it; nothing
  // of a file the run made.
  OtherOpens open_elsewhere(Handle h) override;
  bool unwritten_since_open(Handle h) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void replace(const std::string& from, const std::string& to,
               const std::string& aside) override;
  void sync_directory() override;
  // The directory underneath's: what would stop the real run stops this one.
  DirectoryAccess directory_access() override;
  void remove_if_interrupted(const std::string& name, bool armed) override;
  std::string write_protection_hint(const std::string& name) override;
  unsigned new_file_mode() override;
  // A dry run takes no lock: it finds the directory as the real run would,
  // taken or not.
  // What the real lock_directory() would find, from a look at the lock:
  // held, or a lock file in the way (lock_trouble()); taken otherwise.
  LockAttempt lock_directory(const LockFileMode& mode) override;
  void unlock_directory() override;
  LockState directory_locked() override;
  std::string lock_trouble() override;
  std::vector<InheritedDescriptor> inherited_descriptors() override;

 private:
  struct File;
  struct Open {
    std::shared_ptr<File> file;
    std::string name;  // as opened, for error details
    bool writable;
    std::optional<Handle> base_handle;  // the entry underneath, read-only
  };
  // The file an entry name refers to now: from the shadows, else taken up
  // from the directory underneath; null when there is none.
  std::shared_ptr<File> lookup(const std::string& name);
  Open& open_file(Handle h, std::string_view op);
  static FileInfo info_of(const File& file);

  // A call on the directory underneath, its failure kept.
  template <typename Call>
  auto underneath(Call&& call);

  FileSystem& base_;
  std::optional<Failure> failure_underneath_;
  // Entries changed by the run: a file, or null for an entry deleted.
  std::map<std::string, std::shared_ptr<File>> shadows_;
  std::map<Handle, Open> open_;
  Handle next_handle_ = 1;
  std::uint64_t next_made_ = 1;  // identities of the files the run makes
};

}  // namespace zt

#endif  // ZT_COMMON_DRY_RUN_FILE_SYSTEM_H_
