// A directory in memory, for tests.
//
// Entries are regular files or subdirectories (a directory where a file
// belongs).  A fault hook makes the Nth call (counted over every method,
// from 1) fail with a chosen errno, once or for every call from then on, and
// a log keeps what each call was.  A call hook lets a test play another
// program at a chosen call: append to a file, open it, hold it.
//
// Durability: the directory also keeps what a crash would leave of it.  Each
// file remembers what it held at its last sync, and the directory its
// entries at its last sync plus the changes (create, rename, delete) made
// since, in program order.  A crash leaves either what a killed process
// leaves (everything done so far, with what was not synced still unsynced:
// a power cut during the next run can still take it) or what a power cut
// leaves: each file as at its last sync, the directory as at its last sync
// with any of the changes since, in any combination (a file system may keep
// no order between two directory syncs).
//
//   fs.crash_at(40);                 // the 40th call never happens
//   run_the_program(fs);             // fails from there on
//   for (const auto& state : fs.crash_states())
//     rerun_on(MemoryFileSystem::restored(state));
//
// Files made with put() count as synced, with the directory.
#ifndef ZT_COMMON_MEMORY_FILE_SYSTEM_H_
#define ZT_COMMON_MEMORY_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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
    unsigned owner = 0;
    unsigned group = 0;
    bool symlink = false;
    std::uint64_t links = 1;
    std::int64_t modified = 0;  // a count of the writes made to it
    bool immutable = false;
    bool append_only = false;
    bool mount_root = false;  // something is mounted on it
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::map<std::string, Entry>;

  // Everything the directory keeps, the unsynced included.
  struct Image {
    struct Inode {
      Entry now;
      Entry synced;  // what survives a power cut
      bool operator==(const Inode&) const = default;
    };
    struct Change {
      enum class Kind { kCreate, kRename, kRemove } kind;
      std::string name;  // created, renamed from, deleted
      std::string to;    // renamed to
      long inode = 0;
      bool operator==(const Change&) const = default;
    };
    std::map<long, Inode> inodes;
    std::map<std::string, long> names;         // the directory now
    std::map<std::string, long> synced_names;  // at its last sync
    std::vector<Change> changes;               // since then, in order
    bool operator==(const Image&) const = default;
  };

  // A directory holding `entries`, all synced.
  static MemoryFileSystem restored(const Entries& entries);

  // --- set-up and inspection for tests (not counted as calls)
  void put(const std::string& name, std::string data, unsigned mode = 0644);
  void make_directory(const std::string& name);
  // A symbolic link, which is never followed: opening it fails with ELOOP.
  void put_symlink(const std::string& name, const std::string& target);
  // Gives the file more names elsewhere (hard links), as stat() reports.
  void set_links(const std::string& name, std::uint64_t links);
  // Another program writes to the file as it is now, in place; with
  // `keep_time`, it sets the modification time back as it was.
  void write_elsewhere(const std::string& name, std::uint64_t offset,
                       std::string_view bytes, bool keep_time = false);
  // Another program saves the file anew: a new file holding `data`, with
  // the old one's mode, owner and modification time, renamed over it.  A
  // rename breaks no lease on the old file.
  void save_anew_elsewhere(const std::string& name, std::string data);
  // Another program has the file open from now on ("process 4711, dosbox";
  // empty: a holder that cannot be seen).  It breaks any lease on the file,
  // as write_elsewhere does.
  void hold_elsewhere(const std::string& name, const std::string& holder);
  // Another run holds the directory's lock.
  void set_locked_elsewhere(bool locked) { locked_elsewhere_ = locked; }
  // The lock cannot be taken here (a read-only medium), or tested at all.
  void set_lock_unavailable(bool unavailable) {
    lock_unavailable_ = unavailable;
  }
  void set_lock_unknown(bool unknown) { lock_unknown_ = unknown; }
  // A lock file that stands in the way (a FIFO, another user's): the lock
  // is unavailable, a look at it unknown, and lock_trouble() says `why`.
  void set_lock_trouble(std::string why) { lock_trouble_ = std::move(why); }
  // Leases as Linux grants them to a file's owner (off by default: as for
  // another user's file, a share, Windows): a kData open of a file that no
  // other handle and nobody elsewhere holds gets one, and any later open of
  // the file, here or elsewhere, breaks it; unwritten_since_open() is true
  // while it holds.
  void set_leases(bool granted) { leases_ = granted; }
  bool locked() const { return locked_; }
  // The permission bits and the group the lock file was given when the
  // lock was taken.
  unsigned lock_mode() const { return lock_mode_; }
  std::optional<unsigned> lock_group() const { return lock_group_; }
  // The program was started with descriptor `number` open on the file now
  // under `name`.
  void inherit(int number, const std::string& name);
  // Replace as Windows without POSIX semantics must: the file held open
  // here renamed aside first, deleted once the new one is in place.
  void set_replace_aside(bool aside) { replace_aside_ = aside; }
  void set_owner_of(const std::string& name, unsigned owner, unsigned group);
  // What stops a rename or a deletion, enforced as the system would: an
  // immutable or append-only entry is neither renamed, renamed over nor
  // deleted (EPERM), nor is one something is mounted on (EBUSY).
  void set_attributes(const std::string& name, bool immutable,
                      bool append_only);
  void set_mount_root(const std::string& name, bool mount_root);
  // The directory as directory_access() tells it, enforced: on a read-only
  // medium nothing is created, written, renamed or deleted (EROFS), and the
  // lock is unavailable; where the user may not change entries nothing is
  // created, renamed or deleted (EACCES).
  void set_directory_access(const DirectoryAccess& access) {
    directory_access_ = access;
  }
  // The directory's attributes, as directory_info() tells them, enforced:
  // an immutable directory changes no entry (EPERM), an append-only one
  // only gains entries.
  void set_directory_attributes(bool immutable, bool append_only) {
    directory_immutable_ = immutable;
    directory_append_only_ = append_only;
  }
  // Who runs the programs: new files get `user` and the first of `groups`;
  // only the superuser may give a file away, others may give one of their
  // own files one of their groups.  By default the superuser, 0 and {0}.
  void set_user(unsigned user, std::vector<unsigned> groups, bool superuser);
  // The directory's owner and permission bits; with the sticky bit (01000)
  // remove and rename fail with EPERM, as the system's would, for an entry
  // (or a target renamed over) whose owner is neither the user nor the
  // directory's owner, unless the user is the superuser.  By default root's
  // 0755.
  void set_directory(unsigned owner, unsigned group, unsigned mode);
  // What user_name() calls the user `id` (by default its number).
  void set_user_name(unsigned id, std::string name) {
    user_names_[id] = std::move(name);
  }
  bool exists(const std::string& name) const;
  const std::string& contents(const std::string& name) const;
  unsigned mode(const std::string& name) const;
  const Entry& entry(const std::string& name) const;
  Entries snapshot() const;
  int open_handles() const { return static_cast<int>(open_.size()); }
  void set_umask_mode(unsigned mode) { new_file_mode_ = mode; }
  // The names remove_if_interrupted has armed now, in the order armed.
  std::vector<std::string> removed_if_interrupted() const { return armed_; }

  // --- fault and call hooks
  void fail_call(long call, int err, bool from_then_on = false);
  void clear_fault() { fail_at_ = 0; }
  long calls() const { return calls_; }
  bool fault_fired() const { return fired_; }
  // What each call was, in order ("open REVIEW.ZTF", "write REVIEW.TMP"...).
  const std::vector<std::string>& log() const { return log_; }
  // Called before each call is carried out, with its number and its log
  // line; may change the directory with the set-up methods above.
  std::function<void(long call, const std::string& what)> before_call;

  // --- crashes
  struct CrashState {
    std::string what;  // "process killed", "power cut, 2 of 5 changes"
    Entries entries;   // what the directory shows
    Image image;       // all it keeps
  };
  // The distinct states a crash would leave now: the process killed first,
  // then the power cuts.
  std::vector<CrashState> crash_states_now() const;
  // A directory as a crash left it, unsynced writes included.
  static MemoryFileSystem restored(const CrashState& state);
  // Call `call` is where the crash comes: before it is carried out, the
  // states a crash would leave are kept (crash_states), and it and every
  // later call fail with EIO, so that what the program does after the crash
  // changes nothing that matters.
  void crash_at(long call);
  const std::vector<CrashState>& crash_states() const { return crash_states_; }

  // --- FileSystem
  Caller caller() override { return {user_, superuser_}; }
  FileInfo directory_info() override;
  std::string user_name(unsigned id) override;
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
  FileInfo set_owner(Handle h, unsigned owner, unsigned group) override;
  bool same_file(const std::string& name, Handle h) override;
  OtherOpens open_elsewhere(Handle h) override;
  bool unwritten_since_open(Handle h) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void replace(const std::string& from, const std::string& to,
               const std::string& aside) override;
  void sync_directory() override;
  DirectoryAccess directory_access() override;
  void remove_if_interrupted(const std::string& name, bool armed) override;
  std::string write_protection_hint(const std::string& name) override;
  unsigned new_file_mode() override { return new_file_mode_; }
  LockAttempt lock_directory(const LockFileMode& mode) override;
  void unlock_directory() override;
  LockState directory_locked() override;
  std::string lock_trouble() override { return lock_trouble_; }
  std::vector<InheritedDescriptor> inherited_descriptors() override;

 private:
  // Fails as the system would where the directory, or the entry `name`
  // (empty: none), stops the change: an entry created (`creates`), or
  // renamed or deleted.
  void enforce(std::string_view op, const std::string& name, bool creates);
  void enforce_writable(std::string_view op, const std::string& name);
  using Change = Image::Change;
  struct Open {
    std::string name;  // as opened, for the log
    long inode;
    bool writable;
    bool data;
    bool lease = false;
  };
  void break_leases(long inode);

  void count(std::string_view op, std::string_view name);
  Open& open_for(Handle h, std::string_view op);
  Image::Inode& inode_for(Handle h, std::string_view op);
  const std::string& name_of(Handle h) const;
  long new_inode(Entry entry);
  FileInfo info(long inode, const Entry& e) const;
  void change(Change::Kind kind, const std::string& name, const std::string& to,
              long inode);
  // Fails with EPERM where the sticky directory keeps the entry from this
  // user.
  void check_sticky(std::string_view op, const std::string& name, long inode);

  Image image_;
  long next_inode_ = 1;
  std::map<Handle, Open> open_;
  Handle next_handle_ = 3;
  unsigned new_file_mode_ = 0644;
  unsigned user_ = 0;
  std::vector<unsigned> groups_{0};
  bool superuser_ = true;
  unsigned directory_owner_ = 0;
  unsigned directory_group_ = 0;
  unsigned directory_mode_ = 0755;
  std::map<unsigned, std::string> user_names_;
  std::vector<std::string> armed_;
  bool locked_ = false;
  bool locked_elsewhere_ = false;
  bool lock_unavailable_ = false;
  bool lock_unknown_ = false;
  std::string lock_trouble_;
  unsigned lock_mode_ = 0;
  std::optional<unsigned> lock_group_;
  std::vector<InheritedDescriptor> inherited_;
  bool replace_aside_ = false;
  DirectoryAccess directory_access_;
  bool directory_immutable_ = false;
  bool directory_append_only_ = false;
  // Inodes other programs hold, with who holds them.
  std::map<long, std::string> held_elsewhere_;
  bool leases_ = false;

  long calls_ = 0;
  long fail_at_ = 0;
  int fail_errno_ = 0;
  bool fail_from_then_on_ = false;
  bool fired_ = false;
  std::vector<std::string> log_;
  long crash_at_ = 0;
  std::vector<CrashState> crash_states_;
};

}  // namespace zt

#endif  // ZT_COMMON_MEMORY_FILE_SYSTEM_H_
