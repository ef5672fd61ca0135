#include "common/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/process.h"

namespace zt {

namespace {

// A plain entry name: the programs never reach outside their directory.
void check_plain_name(const std::string& name, std::string_view op) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw Failure(kPathFileAccessError,
                  std::string(op) + " '" + name + "': not a plain file name");
  }
}

FileInfo file_info(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.owner = static_cast<unsigned>(st.st_uid);
  info.group = static_cast<unsigned>(st.st_gid);
  info.id = {static_cast<std::uint64_t>(st.st_dev),
             static_cast<std::uint64_t>(st.st_ino)};
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                  st.st_mtim.tv_nsec;
  return info;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---------------------------------------------- removal on an interrupt
//
// A table the signal handler can read without locks: a slot is filled while
// disarmed and armed last.  A handful of temporaries is all a run makes.

struct InterruptSlot {
  volatile sig_atomic_t armed = 0;
  volatile sig_atomic_t order = 0;  // when it was armed: later is higher
  int dir_fd = -1;
  char name[256] = {};
};
std::array<InterruptSlot, 8> g_interrupt_slots;
sig_atomic_t g_next_order = 0;
constexpr std::array<int, 4> kInterruptSignals{SIGINT, SIGTERM, SIGHUP,
                                               SIGQUIT};
struct sigaction g_previous[kInterruptSignals.size()];
bool g_interrupt_handlers_installed = false;

// Deletes the armed names, the latest armed first.  The first one armed is
// deleted last, once the others' deletion is on the disk: it marks them as
// the program's own, and must not go before they do.
void remove_armed_names() {
  std::array<int, g_interrupt_slots.size()> armed{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < g_interrupt_slots.size(); ++i) {
    if (g_interrupt_slots[i].armed) armed[count++] = static_cast<int>(i);
  }
  // Latest first; a handful of slots, sorted in place.
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && g_interrupt_slots[armed[j]].order >
                                         g_interrupt_slots[armed[j - 1]].order;
         --j) {
      std::swap(armed[j], armed[j - 1]);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    InterruptSlot& slot = g_interrupt_slots[armed[i]];
    if (i + 1 == count && count > 1) fsync(slot.dir_fd);
    unlinkat(slot.dir_fd, slot.name, 0);
    slot.armed = 0;
  }
}

void on_interrupt(int sig) {
  int saved_errno = errno;
  remove_armed_names();
  for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
    if (kInterruptSignals[i] != sig) continue;
    const struct sigaction& before = g_previous[i];
    if (before.sa_flags & SA_SIGINFO) {
      before.sa_sigaction(sig, nullptr, nullptr);
    } else if (before.sa_handler == SIG_IGN) {
      // Ignored before: the program goes on.
    } else if (before.sa_handler != SIG_DFL) {
      before.sa_handler(sig);
    } else {
      signal(sig, SIG_DFL);
      raise(sig);  // delivered once this handler returns
    }
  }
  errno = saved_errno;
}

void install_interrupt_handlers() {
  if (g_interrupt_handlers_installed) return;
  g_interrupt_handlers_installed = true;
  for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // The others wait while one handler deletes the names.
    for (int other : kInterruptSignals) sigaddset(&action.sa_mask, other);
    sigaction(kInterruptSignals[i], &action, &g_previous[i]);
  }
}

// ---------------------------------------------- other programs' opens

// The processes (other than this one) with a descriptor open on the file
// `st` describes, "process 4711, dosbox", as far as /proc shows them: the
// superuser sees every process, anyone else their own.
std::vector<std::string> processes_holding(const struct stat& st) {
  std::vector<std::string> holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  const std::string self = std::to_string(getpid());
  while (struct dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid == self ||
        !std::all_of(pid.begin(), pid.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int fds_fd = openat(dirfd(proc), (pid + "/fd").c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds_fd < 0) continue;  // gone, or another user's
    DIR* fds = fdopendir(fds_fd);
    if (fds == nullptr) {
      ::close(fds_fd);
      continue;
    }
    bool holds = false;
    while (struct dirent* fd = readdir(fds)) {
      struct stat open;
      if (fd->d_name[0] == '.') continue;
      if (fstatat(dirfd(fds), fd->d_name, &open, 0) == 0 &&
          same_inode(open, st)) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::string command;
    int comm =
        openat(dirfd(proc), (pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
      char text[64];
      ssize_t n = ::read(comm, text, sizeof text);
      if (n > 0) command.assign(text, static_cast<std::size_t>(n));
      ::close(comm);
    }
    while (!command.empty() && command.back() == '\n') command.pop_back();
    holders.push_back("process " + pid +
                      (command.empty() ? "" : ", " + command));
  }
  closedir(proc);
  return holders;
}

// A kernel client of a network file system, whose leases say nothing of
// the other computers: there a refused lease may have no holder at all.
constexpr std::array<long, 6> kNetworkFileSystems{
    0x6969,      // NFS
    0x517b,      // SMB
    0xff534d42,  // CIFS
    0xfe534d42,  // SMB2
    0x01021997,  // 9P
    0x00c36400,  // Ceph
};
// A client through FUSE, smbnetfs among them.
constexpr long kFuse = 0x65735546;

// The kind of file system the descriptor's file lies on (statfs's f_type),
// or 0 when it cannot be told.
long file_system_type(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

bool network_file_system(int fd) {
  return std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(),
                   file_system_type(fd)) != kNetworkFileSystems.end();
}

// fcntl() on the lock file's first byte, as an open-file-description lock
// where the system has them (they go with this descriptor, not the whole
// process), else as a classic one.  `test`: F_GETLK, which leaves in `type`
// what would stand in the way (F_UNLCK for nothing); otherwise F_SETLK of
// a write lock.
int lock_first_byte(int fd, bool test, short* type = nullptr) {
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = 0;
  byte.l_len = 1;
  int result = -1;
#ifdef F_OFD_SETLK
  result = fcntl(fd, test ? F_OFD_GETLK : F_OFD_SETLK, &byte);
  if (result != 0 && errno == EINVAL) {
    byte.l_pid = 0;
    result = fcntl(fd, test ? F_GETLK : F_SETLK, &byte);
  }
#else
  result = fcntl(fd, test ? F_GETLK : F_SETLK, &byte);
#endif
  if (type != nullptr) *type = byte.l_type;
  return result;
}

}  // namespace

PosixFileSystem::PosixFileSystem(const std::string& path) : path_(path) {
  dir_fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) fail_with_errno(errno, "open directory", path);
  struct stat st;
  if (fstat(dir_fd_, &st) != 0) fail_with_errno(errno, "stat directory", path);
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

PosixFileSystem::~PosixFileSystem() {
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.dir_fd == dir_fd_) slot.armed = 0;
  }
  for (auto& [fd, file] : files_) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::vector<std::string> PosixFileSystem::list() {
  // A stream of its own each time: a rewound one may be read from what the
  // system (a share's client, say) kept of the last listing.
  int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(errno, "read directory", path_);
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    int err = errno;
    ::close(fd);
    fail_with_errno(err, "read directory", path_);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  closedir(listing);
  if (err != 0) fail_with_errno(err, "read directory", path_);
  return names;
}

std::optional<FileInfo> PosixFileSystem::stat(const std::string& name) {
  check_plain_name(name, "stat");
  struct stat st;
  if (fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno(errno, "stat", name);
  }
  FileInfo info = file_info(st);
  if (info.symlink) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlinkat(dir_fd_, name.c_str(), target.data(), target.size());
    if (n >= 0)
      info.link_target.assign(target.data(), static_cast<std::size_t>(n));
  }
  return info;
}

FileSystem::Handle PosixFileSystem::open(const std::string& name,
                                         OpenMode mode) {
  check_plain_name(name, "open");
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kReadWriteCreate:
      flags |= O_RDWR | O_CREAT | O_NOFOLLOW;
      break;
    case OpenMode::kCreateNew:
    case OpenMode::kCreateTemporary:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case OpenMode::kReadOnly:
      flags |= O_RDONLY | O_NONBLOCK;  // never hang on a FIFO
      break;
    case OpenMode::kReadOnlyNoFollow:
      flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
      break;
    case OpenMode::kData:
      flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
      break;
  }
  // New data files get the usual 0666 less the umask; a temporary file stays
  // private until it takes the mode of the file it replaces.
  const bool exclusive = flags & O_EXCL;
  mode_t create_mode = exclusive ? 0600 : 0666;
  int fd;
  if (mode == OpenMode::kCreateTemporary) {
    // Armed the moment it exists: an interrupt between the two would leave
    // it behind.
    SignalHold hold;
    fd = openat(dir_fd_, name.c_str(), flags, create_mode);
    if (fd >= 0) {
      try {
        remove_if_interrupted(name, true);
      } catch (const Failure&) {
        ::close(fd);
        unlinkat(dir_fd_, name.c_str(), 0);
        throw;
      }
    }
  } else {
    fd = openat(dir_fd_, name.c_str(), flags, create_mode);
    if (fd < 0 && errno == ENOENT && mode == OpenMode::kData) {
      // A missing data file is created empty, as opening one always did.
      fd = openat(dir_fd_, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST)
        fd = openat(dir_fd_, name.c_str(), flags, 0);
    }
  }
  if (fd < 0 && errno == ELOOP && (flags & O_NOFOLLOW)) {
    throw Failure(kPathFileAccessError,
                  "open " + name + ": a symbolic link, not followed");
  }
  if (fd < 0) fail_with_errno(errno, "open", name);
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  if (err == 0 && !S_ISREG(st.st_mode)) {
    // A device or FIFO is no record file; the system has no error of its
    // own for that ("Invalid argument" would only puzzle).
    ::close(fd);
    throw Failure(kPathFileAccessError,
                  "open " + name + ": not a regular file");
  }
  if (err != 0) {
    ::close(fd);
    fail_with_errno(err, "open", name);
  }
  if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, O_RDONLY);
  OpenFile& opened = files_[fd] = OpenFile{name};
  if (mode == OpenMode::kData) take_lease(fd, opened);
  return fd;
}

void PosixFileSystem::take_lease(Handle h, OpenFile& f) {
#ifdef F_SETLEASE
  // The kernel tells a lease holder of a break with SIGIO, whose default
  // would end the program; the break is read off the lease instead.
  struct sigaction io;
  if (sigaction(SIGIO, nullptr, &io) == 0 && !(io.sa_flags & SA_SIGINFO) &&
      io.sa_handler == SIG_DFL)
    signal(SIGIO, SIG_IGN);
  if (fcntl(h, F_SETLEASE, F_WRLCK) == 0) {
    f.lease = Lease::kHeld;
  } else {
    f.lease = errno == EAGAIN ? Lease::kBusy : Lease::kNotAllowed;
  }
#else
  (void)h;
  f.lease = Lease::kNotAllowed;
#endif
}

OtherOpens PosixFileSystem::open_elsewhere(Handle h) {
  OpenFile& f = file(h);
  // Let go for a rename: who holds the old file can no longer be told.
  if (f.released) return {};
  struct stat st;
  if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", f.name);
  OtherOpens found;
#ifdef F_GETLEASE
  if (f.lease == Lease::kHeld) {
    // A lease being broken reads as the type it is being broken to.
    int lease = fcntl(h, F_GETLEASE);
    if (lease == F_WRLCK) return found;
    found.open = true;
    found.holders = processes_holding(st);
    return found;
  }
#endif
  found.holders = processes_holding(st);
  found.open = !found.holders.empty();
  // Refused because somebody has the file open, though none of those this
  // user may see: another user's program.  Only a network file system
  // refuses a lease with nobody holding the file.
  if (f.lease == Lease::kBusy && !found.open && !network_file_system(h))
    found.open = true;
  return found;
}

PosixFileSystem::OpenFile& PosixFileSystem::file(Handle h) { return files_[h]; }

// Hands the stretch written and not yet on its way to the disk over for
// writing, without waiting for it.  Only a head start for the sync that
// comes later: a failure here shows there, so it is not reported.
void PosixFileSystem::start_write_back(Handle h, OpenFile& f) {
  if (f.unwritten_to > f.unwritten_from) {
#ifdef __linux__
    sync_file_range(h, static_cast<off_t>(f.unwritten_from),
                    static_cast<off_t>(f.unwritten_to - f.unwritten_from),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)h;
#endif
  }
  f.unwritten_from = f.unwritten_to;
}

std::size_t PosixFileSystem::read_at(Handle h, std::uint64_t offset, char* data,
                                     std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n =
        pread(h, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, "read", file(h).name);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PosixFileSystem::write_at(Handle h, std::uint64_t offset, const char* data,
                               std::size_t size) {
  OpenFile& f = file(h);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n =
        pwrite(h, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, "write", f.name);
    }
    if (n == 0) fail_with_errno(ENOSPC, "write", f.name);
    done += static_cast<std::size_t>(n);
  }
  // Writes here and there (a record rewritten in place) are left to the
  // sync; a file written from start to end goes out stretch by stretch.
  if (offset != f.unwritten_to) f.unwritten_from = offset;
  f.unwritten_to = offset + size;
  if (f.unwritten_to - f.unwritten_from >= kWriteBackBytes)
    start_write_back(h, f);
}

std::uint64_t PosixFileSystem::size(Handle h) { return info(h).size; }

FileInfo PosixFileSystem::info(Handle h) {
  struct stat st;
  if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", file(h).name);
  return file_info(st);
}

void PosixFileSystem::will_read_sequentially(Handle h) {
  // Only a hint: a system that ignores it reads the file just the same.
  (void)posix_fadvise(h, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void PosixFileSystem::set_mode(Handle h, unsigned mode) {
  if (fchmod(h, mode) != 0) fail_with_errno(errno, "chmod", file(h).name);
}

FileInfo PosixFileSystem::set_owner(Handle h, unsigned owner, unsigned group) {
  if (fchown(h, owner, group) != 0) {
    if (errno != EPERM) fail_with_errno(errno, "chown", file(h).name);
    // Not allowed to give the file away: the group alone, if that is.
    if (fchown(h, static_cast<uid_t>(-1), group) != 0 && errno != EPERM)
      fail_with_errno(errno, "chown", file(h).name);
  }
  return info(h);
}

bool PosixFileSystem::same_file(const std::string& name, Handle h) {
  check_plain_name(name, "stat");
  struct stat entry, open;
  if (fstatat(dir_fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail_with_errno(errno, "stat", name);
  }
  if (fstat(h, &open) != 0) fail_with_errno(errno, "stat", file(h).name);
  return same_inode(entry, open);
}

void PosixFileSystem::sync(Handle h) {
  // The syncs of the other files written usually follow: their writes go
  // out beside this one's instead of after it.
  for (auto& [other, f] : files_) {
    if (other != h) start_write_back(other, f);
  }
  OpenFile& f = file(h);
  f.unwritten_from = f.unwritten_to;
  if (fsync(h) != 0) fail_with_errno(errno, "sync", f.name);
}

void PosixFileSystem::close(Handle h) {
  // What is still unsynced will be synced soon, or written back anyway.
  start_write_back(h, file(h));
  std::string name = file(h).name;
  files_.erase(h);
  if (::close(h) != 0 && errno != EINTR) fail_with_errno(errno, "close", name);
}

void PosixFileSystem::remove(const std::string& name) {
  check_plain_name(name, "delete");
  if (unlinkat(dir_fd_, name.c_str(), 0) != 0)
    fail_with_errno(errno, "delete", name);
}

void PosixFileSystem::rename(const std::string& from, const std::string& to) {
  check_plain_name(from, "rename");
  check_plain_name(to, "rename");
  if (renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) != 0)
    fail_with_errno(errno, "rename", from + " to " + to);
}

// A rename replaces a file whoever holds it open, and leaves a lease on it
// as it was.  A share's client through FUSE (smbnetfs) refuses to rename
// over a file it has open (EBUSY), having deleted it first: there a data
// file held here is let go before, and elsewhere should the rename be
// refused so.
void PosixFileSystem::replace(const std::string& from, const std::string& to,
                              const std::string&) {
  auto held = std::find_if(files_.begin(), files_.end(), [&](const auto& f) {
    return f.second.lease != Lease::kNone && !f.second.released &&
           f.second.name == to;
  });
  if (held != files_.end() && file_system_type(dir_fd_) == kFuse)
    let_go(held->first, held->second);
  check_plain_name(from, "rename");
  check_plain_name(to, "rename");
  if (renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) == 0) return;
  if (errno == EBUSY && held != files_.end() && !held->second.released) {
    let_go(held->first, held->second);
    if (renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) == 0) return;
  }
  fail_with_errno(errno, "rename", from + " to " + to);
}

// The file open as `h` is closed, and `h` left open on /dev/null until its
// owner closes it, so that the number is not given to another file.
void PosixFileSystem::let_go(Handle h, OpenFile& f) {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  if (dup3(null, h, O_CLOEXEC) >= 0) f.released = true;
  ::close(null);
}

void PosixFileSystem::sync_directory() {
  if (fsync(dir_fd_) != 0) fail_with_errno(errno, "sync directory", path_);
}

void PosixFileSystem::remove_if_interrupted(const std::string& name,
                                            bool armed) {
  check_plain_name(name, "delete");
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.dir_fd == dir_fd_ && name == slot.name) slot.armed = 0;
  }
  if (!armed) return;
  if (name.size() >= sizeof(InterruptSlot::name))
    throw Failure(kPathFileAccessError, "delete '" + name + "': name too long");
  install_interrupt_handlers();
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.armed) continue;
    slot.dir_fd = dir_fd_;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.order = ++g_next_order;
    slot.armed = 1;
    return;
  }
  throw Failure(kTooManyFiles, "delete '" + name + "': too many temporaries");
}

std::string PosixFileSystem::write_protection_hint(const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
           c == '_' || c == '-';
  });
  return "chmod u+w " + (plain ? name : "'" + name + "'");
}

// The lock file is made once and stays: deleting it as a run ends would let
// a run that opened it just then lock a file no other run can find.  It is
// left writable for every user, so that anyone's run can lock it; one that
// cannot be written (another user's, made by a stricter program) and that
// nobody holds is replaced by one that can.  Whoever locks the file then
// checks that its name still leads to the file locked, so that two runs
// never hold the locks of two files of one name.
LockAttempt PosixFileSystem::lock_directory() {
  if (lock_fd_ >= 0) return LockAttempt::kTaken;
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool created = false;
    int fd = openat(dir_fd_, kLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = openat(dir_fd_, kLockFile,
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) {
      const int err = errno;
      if (err == EROFS) return LockAttempt::kUnavailable;
      if (err == ELOOP)
        throw Failure(kPathFileAccessError,
                      std::string("lock ") + kLockFile +
                          ": a symbolic link, not followed");
      if (err != EACCES && err != EPERM)
        fail_with_errno(err, "lock directory", path_);
      int read_only =
          openat(dir_fd_, kLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      // No lock file, and none can be made: nothing can be written here.
      if (read_only < 0 && errno == ENOENT) return LockAttempt::kUnavailable;
      // One that cannot even be read is none of ours (the programs leave
      // theirs open to all): nobody holds it as the programs' lock.
      if (read_only >= 0) {
        short holder = F_UNLCK;
        int tested = lock_first_byte(read_only, true, &holder);
        ::close(read_only);
        if (tested == 0 && holder != F_UNLCK) return LockAttempt::kBusy;
      }
      if (unlinkat(dir_fd_, kLockFile, 0) != 0)
        return LockAttempt::kUnavailable;
      continue;
    }
    if (created) fchmod(fd, 0666);  // for every user's runs, umask aside
    if (lock_first_byte(fd, false) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) return LockAttempt::kBusy;
      fail_with_errno(err, "lock directory", path_);
    }
    struct stat locked, entry;
    if (fstat(fd, &locked) == 0 &&
        fstatat(dir_fd_, kLockFile, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(locked, entry)) {
      lock_fd_ = fd;
      return LockAttempt::kTaken;
    }
    ::close(fd);  // replaced meanwhile: the new one is the lock file now
  }
  return LockAttempt::kBusy;
}

void PosixFileSystem::unlock_directory() {
  // Closing the descriptor drops its lock; the file stays for the next run.
  if (lock_fd_ < 0) return;
  ::close(lock_fd_);
  lock_fd_ = -1;
}

LockState PosixFileSystem::directory_locked() {
  int fd = openat(dir_fd_, kLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LockState::kFree;
    if (errno == ELOOP) return LockState::kUnknown;
    fail_with_errno(errno, "look at the lock of directory", path_);
  }
  short holder = F_UNLCK;
  int result = lock_first_byte(fd, true, &holder);
  int err = errno;
  ::close(fd);
  if (result != 0) {
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL)
      return LockState::kUnknown;
    fail_with_errno(err, "look at the lock of directory", path_);
  }
  return holder == F_UNLCK ? LockState::kFree : LockState::kHeld;
}

}  // namespace zt
