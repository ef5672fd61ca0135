// A directory in memory, for tests.
//
// Entries are regular files or subdirectories (a directory where a file
// belongs).  A fault hook makes the Nth call (counted over every method,
// from 1) fail with a chosen errno, once or for every call from then on, and
// a log keeps what each call was.
#ifndef ZT_COMMON_MEMORY_FILE_SYSTEM_H_
#define ZT_COMMON_MEMORY_FILE_SYSTEM_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"

namespace zt {

class MemoryFileSystem : public FileSystem {
 public:
  struct Entry {
    std::string data;  // for a symbolic link, its target
    unsigned mode = 0644;
    bool directory = false;
    bool symlink = false;
    std::uint64_t links = 1;
    bool operator==(const Entry&) const = default;
  };

  // --- set-up and inspection for tests (not counted as calls)
  void put(const std::string& name, std::string data, unsigned mode = 0644);
  void make_directory(const std::string& name);
  // A symbolic link, which is never followed: opening it fails with ELOOP.
  void put_symlink(const std::string& name, const std::string& target);
  // Gives the file more names elsewhere (hard links), as stat() reports.
  void set_links(const std::string& name, std::uint64_t links);
  // Another run holds the directory's lock.
  void set_locked_elsewhere(bool locked) { locked_elsewhere_ = locked; }
  bool locked() const { return locked_; }
  bool exists(const std::string& name) const;
  const std::string& contents(const std::string& name) const;
  unsigned mode(const std::string& name) const;
  std::map<std::string, Entry> snapshot() const { return entries_; }
  int open_handles() const { return static_cast<int>(open_.size()); }
  void set_umask_mode(unsigned mode) { new_file_mode_ = mode; }

  // --- fault hook
  void fail_call(long call, int err, bool from_then_on = false);
  void clear_fault() { fail_at_ = 0; }
  long calls() const { return calls_; }
  bool fault_fired() const { return fired_; }
  // What each call was, in order ("open REVIEW.ZTF", "write REVIEW.TMP"...).
  const std::vector<std::string>& log() const { return log_; }

  // --- FileSystem
  std::vector<std::string> list() override;
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  std::uint64_t size(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void sync_directory() override;
  bool lock_directory() override;
  bool directory_locked() override;

 private:
  struct Open {
    std::string name;
    bool writable;
  };
  void count(std::string_view op, std::string_view name);
  Entry& file_for(Handle h, std::string_view op);

  std::map<std::string, Entry> entries_;
  bool locked_ = false;
  bool locked_elsewhere_ = false;
  std::map<Handle, Open> open_;
  Handle next_handle_ = 3;
  unsigned new_file_mode_ = 0644;
  long calls_ = 0;
  long fail_at_ = 0;
  int fail_errno_ = 0;
  bool fail_from_then_on_ = false;
  bool fired_ = false;
  std::vector<std::string> log_;
};

}  // namespace zt

#endif  // ZT_COMMON_MEMORY_FILE_SYSTEM_H_
