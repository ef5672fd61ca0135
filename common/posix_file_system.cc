#include "common/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/phase_times.h"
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
  info.sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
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

// ---------------------------------------------- mount points

// A mount point's path in /proc/self/mountinfo, with the octal escapes of
// its blanks and backslashes undone.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text +=
          static_cast<char>((field[i + 1] - '0') * 64 +
                            (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Whether `path` is a mount point, by /proc/self/mountinfo: the last resort
// where the kernel tells neither the mount root nor the mount id, and a
// file bind-mounted from the directory's own file system shows its device.
bool listed_as_mount_point(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point &&
        unescaped(point) == path)
      return true;
  }
  return false;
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

// statx(2) tells the attributes that stop a rename (immutable, append-only)
// without opening the file, and whether an entry is a mount point.  An
// attribute the file system does not report (FUSE, most shares) counts as
// not there: nothing better can be known before trying.
bool PosixFileSystem::describe(int dir_fd, const char* name, FileInfo& info,
                               Attributes& a) {
  const bool itself = name[0] == '\0';
#ifdef STATX_BASIC_STATS
  struct statx sx {};
  unsigned mask = STATX_BASIC_STATS;
#ifdef STATX_MNT_ID
  mask |= STATX_MNT_ID;
#endif
  const int flags =
      AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (itself ? AT_EMPTY_PATH : 0);
  if (statx(dir_fd, name, flags, mask, &sx) == 0) {
    struct stat st {};
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    info = file_info(st);
    auto has = [&](std::uint64_t bit) {
      return (sx.stx_attributes_mask & bit) && (sx.stx_attributes & bit);
    };
    info.immutable = has(STATX_ATTR_IMMUTABLE);
    info.append_only = has(STATX_ATTR_APPEND);
#ifdef STATX_ATTR_MOUNT_ROOT
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
      a.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
#ifdef STATX_MNT_ID
    if (sx.stx_mask & STATX_MNT_ID) a.mount_id = sx.stx_mnt_id;
#endif
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat st;
  const int result = itself ? fstat(dir_fd, &st)
                            : fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
  if (result != 0) return false;
  info = file_info(st);
  return true;
}

PosixFileSystem::PosixFileSystem(const std::string& path) : path_(path) {
  PhaseTimer timed(Phase::kLooking);
  dir_fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) fail_with_errno(errno, "open directory", path);
  struct stat st;
  if (fstat(dir_fd_, &st) != 0) fail_with_errno(errno, "stat directory", path);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  FileInfo itself;
  Attributes a;
  if (describe(dir_fd_, "", itself, a)) directory_mount_id_ = a.mount_id;
}

PosixFileSystem::~PosixFileSystem() {
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.dir_fd == dir_fd_) slot.armed = 0;
  }
  for (auto& [fd, file] : files_) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

FileSystem::Caller PosixFileSystem::caller() {
  Caller who;
  who.user = static_cast<unsigned>(geteuid());
  who.superuser = who.user == 0;
#ifdef __linux__
  // What lets a process delete another's entry in a sticky directory is
  // CAP_FOWNER, which root may have dropped and another user may hold.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) == 0)
    who.superuser = (data[0].effective & (1u << CAP_FOWNER)) != 0;
#endif
  return who;
}

FileInfo PosixFileSystem::directory_info() {
  FileInfo info;
  Attributes a;
  if (!describe(dir_fd_, "", info, a))
    fail_with_errno(errno, "stat directory", path_);
  return info;
}

std::string PosixFileSystem::user_name(unsigned id) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(static_cast<uid_t>(id), &entry, buffer, sizeof buffer,
                 &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0')
    return found->pw_name;
  return std::to_string(id);
}

void PosixFileSystem::listed(const std::string& name, bool there) {
  if (!listing_) return;
  auto it = std::find(listing_->begin(), listing_->end(), name);
  if (there && it == listing_->end()) listing_->push_back(name);
  if (!there && it != listing_->end()) listing_->erase(it);
}

std::vector<std::string> PosixFileSystem::list() {
  if (listing_) return *listing_;
  PhaseTimer timed(Phase::kLooking);
  // A stream of its own each time: a rewound one may be read from what the
  // system (a share's client, say) kept of the last listing.
  int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(errno, "read directory", path_);
  std::vector<std::string> names;
#ifdef __linux__
  // Read straight off the descriptor: a DIR stream would first ask for
  // the descriptor's type and flags, three calls a listing for nothing.
  // The buffer is kept off the stack: a frame this long is probed page by
  // page, and a listing of a few names would touch all eight.
  static_assert(alignof(struct dirent64) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  if (!listing_buffer_) listing_buffer_.reset(new char[kListingBufferBytes]);
  char* buffer = listing_buffer_.get();
  for (;;) {
    ssize_t got = getdents64(fd, buffer, kListingBufferBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_with_errno(err, "read directory", path_);
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      at += entry->d_reclen;
    }
  }
  ::close(fd);
#else
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    int err = errno;
    ::close(fd);
    fail_with_errno(err, "read directory", path_);
  }
  errno = 0;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  closedir(listing);
  if (err != 0) fail_with_errno(err, "read directory", path_);
#endif
  listing_ = names;
  return names;
}

std::optional<FileInfo> PosixFileSystem::stat(const std::string& name) {
  PhaseTimer timed(Phase::kLooking);
  check_plain_name(name, "stat");
  FileInfo info;
  Attributes a;
  if (!describe(dir_fd_, name.c_str(), info, a)) {
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno(errno, "stat", name);
  }
  info.mount_root = mount_point(info, a, name);
  if (info.symlink) {
    std::string target(static_cast<std::size_t>(info.size) + 1, '\0');
    ssize_t n = readlinkat(dir_fd_, name.c_str(), target.data(), target.size());
    if (n >= 0)
      info.link_target.assign(target.data(), static_cast<std::size_t>(n));
  }
  return info;
}

FileSystem::Handle PosixFileSystem::open(const std::string& name,
                                         OpenMode mode) {
  PhaseTimer timed(mode == OpenMode::kCreateNew ||
                           mode == OpenMode::kCreateTemporary
                       ? Phase::kWriting
                       : Phase::kReading);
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
    case OpenMode::kDataView:  // whose holders processes_holding finds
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
  if ((flags & O_CREAT) || mode == OpenMode::kData) listed(name, true);
  OpenFile& opened = files_[fd] = OpenFile();
  opened.name = name;
  if (mode == OpenMode::kData) opened.opened = file_info(st);
  opened.view = mode == OpenMode::kDataView;
  if (mode == OpenMode::kData) take_lease(fd, opened);
  return fd;
}

void PosixFileSystem::take_lease(Handle h, OpenFile& f) {
#ifdef F_SETLEASE
  // The kernel tells a lease holder of a break with SIGIO, whose default
  // would end the program; the break is read off the lease instead.
  static bool sigio_looked_at = false;
  struct sigaction io;
  if (!sigio_looked_at && sigaction(SIGIO, nullptr, &io) == 0 &&
      !(io.sa_flags & SA_SIGINFO) && io.sa_handler == SIG_DFL)
    signal(SIGIO, SIG_IGN);
  sigio_looked_at = true;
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
  PhaseTimer timed(Phase::kLooking);
  OpenFile& f = file(h);
  // Let go for a rename: who holds the old file can no longer be told.
  if (f.released) return {};
  OtherOpens found;
#ifdef F_GETLEASE
  if (f.lease == Lease::kHeld) {
    // A lease being broken reads as the type it is being broken to.
    int lease = fcntl(h, F_GETLEASE);
    if (lease == F_WRLCK) return found;
    found.open = true;
    struct stat st;
    if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", f.name);
    found.holders = processes_holding(st);
    return found;
  }
#endif
#ifdef F_SETLEASE
  if (f.view) {
    // A view holds no lease: a program that opened the file meanwhile
    // would wait for it.  A lease granted and given back at once says as
    // well as a walk through every process that nobody has the file open
    // now.  Refused, it proves nothing: this program may hold the file
    // under another handle, so only the processes seen count.
    take_lease(h, f);
    if (f.lease == Lease::kHeld) {
      fcntl(h, F_SETLEASE, F_UNLCK);
      f.lease = Lease::kNone;
      return found;
    }
    f.lease = Lease::kNone;
  }
#endif
  struct stat st;
  if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", f.name);
  found.holders = processes_holding(st);
  found.open = !found.holders.empty();
  // Refused because somebody has the file open, though none of those this
  // user may see: another user's program.  Only a network file system
  // refuses a lease with nobody holding the file.
  if (f.lease == Lease::kBusy && !found.open && !network_file_system(h))
    found.open = true;
  return found;
}

long PosixFileSystem::directory_kind() {
  if (directory_kind_ == 0) directory_kind_ = file_system_type(dir_fd_);
  return directory_kind_;
}

bool PosixFileSystem::unwritten_since_open(Handle h) {
  OpenFile& f = file(h);
  if (f.lease != Lease::kHeld || f.released) return false;
  PhaseTimer timed(Phase::kLooking);
  if (directory_kind() == kFuse ||
      std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(),
                directory_kind_) != kNetworkFileSystems.end())
    return false;
#ifdef F_GETLEASE
  // A lease being broken reads as the type it is being broken to.
  return fcntl(h, F_GETLEASE) == F_WRLCK;
#else
  return false;
#endif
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
  PhaseTimer timed(Phase::kReading);
  const OpenFile& f = file(h);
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
    // A data file read short, to its length when opened, is at its end:
    // another call would only say so (a change since is the re-check's).
    if (done < size && f.opened && offset + done >= f.opened->size) break;
  }
  return done;
}

void PosixFileSystem::write_at(Handle h, std::uint64_t offset, const char* data,
                               std::size_t size) {
  PhaseTimer timed(Phase::kWriting);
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
  const std::uint64_t stretch = f.unwritten_from < kLongWriteBackFrom
                                    ? kWriteBackBytes
                                    : kLongWriteBackBytes;
  if (f.unwritten_to - f.unwritten_from >= stretch) start_write_back(h, f);
}

std::uint64_t PosixFileSystem::size(Handle h) { return info(h).size; }

FileInfo PosixFileSystem::info(Handle h) {
  PhaseTimer timed(Phase::kLooking);
  OpenFile& f = file(h);
  if (f.opened) return *f.opened;
  FileInfo info;
  Attributes a;
  if (!describe(h, "", info, a)) fail_with_errno(errno, "stat", f.name);
  return info;
}

bool PosixFileSystem::mount_point(const FileInfo& info, const Attributes& a,
                                  const std::string& name) const {
  if (a.mount_root) return *a.mount_root;
  if (info.id.device != device_) return true;  // another file system's root
  if (a.mount_id && directory_mount_id_)
    return *a.mount_id != *directory_mount_id_;
  return listed_as_mount_point(real_path() + "/" + name);
}

std::string PosixFileSystem::real_path() const {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(dir_fd_);
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return path_;
  return std::string(target, static_cast<std::size_t>(n));
}

DirectoryAccess PosixFileSystem::directory_access() {
  DirectoryAccess access;
  struct statvfs vfs;
  if (fstatvfs(dir_fd_, &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
    access.read_only_medium = true;
  // As the kernel itself will judge the renames and deletions: the
  // effective user, its groups, an access list, the superuser's privilege.
  if (faccessat(dir_fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    access.may_change_entries = false;
    if (errno == EROFS) access.read_only_medium = true;
  }
  return access;
}

void PosixFileSystem::will_read_sequentially(Handle h) {
  // A data file the system reads ahead whole anyway needs no hint.
  const OpenFile& f = file(h);
  if (f.opened && f.opened->size <= kReadAheadAnyway) return;
  // Only a hint: a system that ignores it reads the file just the same.
  (void)posix_fadvise(h, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void PosixFileSystem::set_mode(Handle h, unsigned mode) {
  PhaseTimer timed(Phase::kWriting);
  if (fchmod(h, mode) != 0) fail_with_errno(errno, "chmod", file(h).name);
}

FileInfo PosixFileSystem::set_owner(Handle h, unsigned owner, unsigned group) {
  PhaseTimer timed(Phase::kWriting);
  if (fchown(h, owner, group) != 0) {
    if (errno != EPERM) fail_with_errno(errno, "chown", file(h).name);
    // Not allowed to give the file away: the group alone, if that is.
    if (fchown(h, static_cast<uid_t>(-1), group) != 0 && errno != EPERM)
      fail_with_errno(errno, "chown", file(h).name);
  }
  return info(h);
}

bool PosixFileSystem::same_file(const std::string& name, Handle h) {
  PhaseTimer timed(Phase::kLooking);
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
  PhaseTimer timed(Phase::kSyncing);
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
  PhaseTimer timed(Phase::kWriting);
  // What is still unsynced will be synced soon, or written back anyway.
  start_write_back(h, file(h));
  std::string name = file(h).name;
  files_.erase(h);
  if (::close(h) != 0 && errno != EINTR) fail_with_errno(errno, "close", name);
}

void PosixFileSystem::remove(const std::string& name) {
  PhaseTimer timed(Phase::kRenaming);
  check_plain_name(name, "delete");
  if (unlinkat(dir_fd_, name.c_str(), 0) != 0)
    fail_with_errno(errno, "delete", name);
  listed(name, false);
}

void PosixFileSystem::rename(const std::string& from, const std::string& to) {
  PhaseTimer timed(Phase::kRenaming);
  check_plain_name(from, "rename");
  check_plain_name(to, "rename");
  if (renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) != 0)
    fail_with_errno(errno, "rename", from + " to " + to);
  listed(from, false);
  listed(to, true);
}

// A rename replaces a file whoever holds it open, and leaves a lease on it
// as it was.  A share's client through FUSE (smbnetfs) refuses to rename
// over a file it has open (EBUSY), having deleted it first: there a data
// file held here is let go before, and elsewhere should the rename be
// refused so.
void PosixFileSystem::replace(const std::string& from, const std::string& to,
                              const std::string&) {
  PhaseTimer timed(Phase::kRenaming);
  auto held = std::find_if(files_.begin(), files_.end(), [&](const auto& f) {
    return f.second.lease != Lease::kNone && !f.second.released &&
           f.second.name == to;
  });
  if (held != files_.end() && directory_kind() == kFuse)
    let_go(held->first, held->second);
  check_plain_name(from, "rename");
  check_plain_name(to, "rename");
  bool done = renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) == 0;
  if (!done && errno == EBUSY && held != files_.end() &&
      !held->second.released) {
    let_go(held->first, held->second);
    done = renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) == 0;
  }
  if (!done) fail_with_errno(errno, "rename", from + " to " + to);
  listed(from, false);
  listed(to, true);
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
  PhaseTimer timed(Phase::kSyncing);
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

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

enum class Holder { kNobody, kRun, kReader, kCannotTell };

// Who holds a lock on the file `st` describes, as /proc/locks lists every
// lock of this computer for anyone to read: for a lock file this user may
// not open.  A write lock is a run's; a read lock nobody's run.
Holder holder_in_proc_locks(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  if (!locks) return Holder::kCannotTell;
  Holder holder = Holder::kNobody;
  std::string line;
  while (std::getline(locks, line)) {
    // "1: OFDLCK  ADVISORY  WRITE -1 08:02:1234 0 0"; a waiter's line has
    // "->" after the number.
    std::istringstream words(line);
    std::string number, kind, advisory, access, pid, where;
    words >> number >> kind;
    if (kind == "->") words >> kind;
    words >> advisory >> access >> pid >> where;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number,
                    &inode) != 3)
      continue;
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) ||
        inode != static_cast<unsigned long long>(st.st_ino))
      continue;
    if (access == "WRITE") return Holder::kRun;
    holder = Holder::kReader;
  }
  return holder;
}

// Whether /proc/locks names the files of the directory `dir_fd` lies on as
// stat does: not so on every file system (btrfs, overlayfs), and there a
// holder would go unseen.  Tried with a read lock on the directory itself,
// there for a moment.
bool proc_locks_tell(int dir_fd) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock byte {};
  byte.l_type = F_RDLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = 0;
  byte.l_len = 1;
  struct stat st;
  bool told = false;
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &byte) == 0 && fstat(fd, &st) == 0)
    told = holder_in_proc_locks(st) == Holder::kReader;
#endif
  ::close(fd);  // and the lock with it
  return told;
}

// The same for an open lock file, through its descriptor.
Holder holder_of(int fd) {
  short type = F_UNLCK;
  if (lock_first_byte(fd, true, &type) != 0) return Holder::kCannotTell;
  return type == F_UNLCK   ? Holder::kNobody
         : type == F_RDLCK ? Holder::kReader
                           : Holder::kRun;
}

}  // namespace

bool PosixFileSystem::may_remove_lock(const struct stat& lock) {
  struct stat dir;
  if (fstat(dir_fd_, &dir) != 0) return false;
  if (faccessat(dir_fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  const uid_t me = geteuid();
  return !(dir.st_mode & S_ISVTX) || me == 0 || me == dir.st_uid ||
         me == lock.st_uid;
}

std::string PosixFileSystem::lock_trouble_for(const struct stat& st,
                                              std::string_view what) {
  const bool own = st.st_uid == geteuid();
  if (what.empty()) {
    // Fit for a lock, but not for this user's.
    return std::string(kLockFile) + " belongs to " +
           (own ? "this user" : user_name(st.st_uid)) +
           ", and this user may neither use it nor make it again: " +
           (own ? "remove it" : "ask them or the superuser to remove it");
  }
  std::string text = std::string(kLockFile) + " " + std::string(what);
  if (own) return text + ": remove it";
  return text + ", and belongs to " + user_name(st.st_uid) +
         ": ask them or the superuser to remove it";
}

// The lock file is made once and stays: deleting it as a run ends would let
// a run that opened it just then lock a file no other run can find.  It is
// made for exactly those who may write the data (`lock_mode`, asked once
// the lock is held): a read lock needs
// only read access, so a lock file others may read lets them hold a read
// lock for ever.  One with other bits is given `mode` by its owner, and
// made again by anyone else once nobody holds it: locked by this run first
// where it can be opened for writing, so that no other run can take it
// meanwhile; without that, a run that made the file again at the same
// moment could lose it to this one's deletion.  Whoever locks the file then
// checks that its name still leads to the file locked, so that two runs
// never hold the locks of two files of one name.
LockAttempt PosixFileSystem::lock_directory(const LockFileMode& lock_mode) {
  PhaseTimer timed(Phase::kLooking);
  if (lock_fd_ >= 0) return LockAttempt::kTaken;
  // What was listed before may have been another run's to change until
  // now: the next listing is read afresh.
  listing_.reset();
  lock_trouble_.clear();
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  auto unavailable = [&](std::string trouble) {
    lock_trouble_ = std::move(trouble);
    return LockAttempt::kUnavailable;
  };
  // Deletes the lock file `st` describes, should its name still lead to
  // it; false when this user may not.
  auto remove_lock = [&](const struct stat& st) {
    struct stat entry;
    if (fstatat(dir_fd_, kLockFile, &entry, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT;
    if (!same_inode(entry, st)) return true;  // made again meanwhile
    return unlinkat(dir_fd_, kLockFile, 0) == 0 || errno == ENOENT;
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool created = false;
    int fd = openat(dir_fd_, kLockFile, O_RDWR | kOpen);
    if (fd < 0 && errno == ENOENT) {
      // Private until it has its bits.
      fd = openat(dir_fd_, kLockFile, O_RDWR | O_CREAT | O_EXCL | kOpen, 0600);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      if (fstatat(dir_fd_, kLockFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail_with_errno(errno, "lock", kLockFile);
        // No lock file, and none can be made: nothing can be written here.
        if (err == EROFS || err == EACCES || err == EPERM)
          return unavailable({});
        fail_with_errno(err, "lock", kLockFile);
      }
      if (!S_ISREG(st.st_mode))
        return unavailable(lock_trouble_for(
            st,
            "is " + std::string(kind_of(st.st_mode)) + ", not a lock file"));
      if (err == EROFS) return unavailable({});
      if (err != EACCES && err != EPERM)
        fail_with_errno(err, "lock", kLockFile);
      // Another user's, which this one may not write: a run of its owner's
      // may hold it.
      Holder holder = Holder::kCannotTell;
      int read_only = openat(dir_fd_, kLockFile, O_RDONLY | kOpen);
      if (read_only >= 0) {
        holder = holder_of(read_only);
        ::close(read_only);
      } else if (proc_locks_tell(dir_fd_)) {
        holder = holder_in_proc_locks(st);
      }
      if (holder == Holder::kRun) return LockAttempt::kBusy;
      if (holder == Holder::kCannotTell || !may_remove_lock(st) ||
          !remove_lock(st))
        return unavailable(lock_trouble_for(st, {}));
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail_with_errno(err, "lock", kLockFile);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return unavailable(lock_trouble_for(
          st, "is " + std::string(kind_of(st.st_mode)) + ", not a lock file"));
    }
    if (after_lock_file_opened) after_lock_file_opened();
    if (lock_first_byte(fd, false) != 0) {
      const int err = errno;
      const Holder holder = holder_of(fd);
      ::close(fd);
      if (err != EAGAIN && err != EACCES)
        fail_with_errno(err, "lock", kLockFile);
      if (holder != Holder::kReader) return LockAttempt::kBusy;
      // Held for reading, which no run does: made again, as nobody's.
      if (!may_remove_lock(st) || !remove_lock(st))
        return unavailable(lock_trouble_for(
            st, "is held by a program that is none of these (a read lock)"));
      continue;
    }
    const LockFileAccess access = lock_mode();
    const bool other_bits = (st.st_mode & 0777) != access.mode;
    const bool other_group = access.group && st.st_gid != *access.group;
    if (!created && (other_bits || other_group) && st.st_uid != geteuid() &&
        geteuid() != 0) {
      // Held by this run now, so nobody else's can be lost: made again with
      // the bits it should have, where this user may.
      if (may_remove_lock(st) && remove_lock(st)) {
        ::close(fd);
        continue;
      }
    } else {
      // A medium without owners or permission bits (FAT) keeps its own:
      // nothing to give there, and nothing lost.  A user who is no member
      // of the data's group cannot give it, and needs it no more than
      // anyone else who is not.
      if (other_group) {
        [[maybe_unused]] int regrouped =
            fchown(fd, static_cast<uid_t>(-1), *access.group);
      }
      if (other_bits || other_group) (void)fchmod(fd, access.mode);
    }
    struct stat entry;
    if (fstatat(dir_fd_, kLockFile, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(st, entry)) {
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

// Never waits: a FIFO planted under the lock file's name is opened without
// blocking, and found not to be a regular file.
LockState PosixFileSystem::directory_locked() {
  PhaseTimer timed(Phase::kLooking);
  lock_trouble_.clear();
  auto unknown = [&](std::string trouble) {
    lock_trouble_ = std::move(trouble);
    return LockState::kUnknown;
  };
  int fd = openat(dir_fd_, kLockFile,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return LockState::kFree;
    struct stat st;
    if (fstatat(dir_fd_, kLockFile, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? LockState::kFree : unknown({});
    if (!S_ISREG(st.st_mode))
      return unknown(lock_trouble_for(
          st, "is " + std::string(kind_of(st.st_mode)) + ", not a lock file"));
    if (err != EACCES && err != EPERM)
      return unknown(std::string(kLockFile) + ": " + std::strerror(err));
    // Another user's that this one may not read.
    switch (proc_locks_tell(dir_fd_) ? holder_in_proc_locks(st)
                                     : Holder::kCannotTell) {
      case Holder::kRun:
        return LockState::kHeld;
      case Holder::kCannotTell:
        return unknown(lock_trouble_for(st, {}));
      default:
        // A writing run of this user's would make it again, if it may.
        return may_remove_lock(st) ? LockState::kFree
                                   : unknown(lock_trouble_for(st, {}));
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return unknown({});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unknown(lock_trouble_for(
        st, "is " + std::string(kind_of(st.st_mode)) + ", not a lock file"));
  }
  const Holder holder = holder_of(fd);
  ::close(fd);
  switch (holder) {
    case Holder::kRun:
      return LockState::kHeld;
    case Holder::kReader:
      return may_remove_lock(st)
                 ? LockState::kFree
                 : unknown(lock_trouble_for(st,
                                            "is held by a program that is "
                                            "none of these (a read lock)"));
    case Holder::kCannotTell:
      return LockState::kUnknown;  // no locks here
    default:
      return LockState::kFree;
  }
}

std::vector<InheritedDescriptor> PosixFileSystem::inherited_descriptors() {
  std::vector<int> numbers;
  int fds_fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool listed = false;
#ifdef __linux__
  // Read straight off the descriptor, as list() reads the directory.
  if (fds_fd >= 0) {
    alignas(struct dirent64) char buffer[4096];
    listed = true;
    for (;;) {
      ssize_t got = getdents64(fds_fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) listed = false;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry =
            reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        int number = std::atoi(entry->d_name);
        if (number != fds_fd) numbers.push_back(number);
      }
    }
    if (!listed) numbers.clear();
  }
#else
  if (DIR* fds = fds_fd < 0 ? nullptr : fdopendir(fds_fd)) {
    listed = true;
    fds_fd = -1;  // closed with the stream
    while (struct dirent* entry = readdir(fds)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      int number = std::atoi(entry->d_name);
      if (number != dirfd(fds)) numbers.push_back(number);
    }
    closedir(fds);
  }
#endif
  if (fds_fd >= 0) ::close(fds_fd);
  if (!listed) {
    // No /proc: every number up to the limit (a limit in the millions is
    // looked at as far as a program is ever started with).
    struct rlimit limit;
    rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (last == RLIM_INFINITY || last > 65536) last = 65536;
    for (int number = 0; number < static_cast<int>(last); ++number) {
      if (fcntl(number, F_GETFD) != -1) numbers.push_back(number);
    }
  }
  std::vector<InheritedDescriptor> inherited;
  for (int number : numbers) {
    if (number == dir_fd_ || number == lock_fd_ || files_.count(number))
      continue;
    struct stat st;
    if (fstat(number, &st) != 0) continue;
    // A FIFO, socket or device node made in the directory lies on its file
    // system; what lies elsewhere can be an entry only mounted onto it.
    inherited.push_back(
        {number,
         {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)},
         S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || st.st_dev == device_});
  }
  std::sort(inherited.begin(), inherited.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return inherited;
}

unsigned PosixFileSystem::new_file_mode() {
  // The umask can only be read by setting it; nothing else runs meanwhile.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return 0666 & ~static_cast<unsigned>(mask);
}

}  // namespace zt
