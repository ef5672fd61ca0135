#include "common/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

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

// What fstat() says of an open file (never a link).
FileInfo file_info(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.owner = static_cast<unsigned>(st.st_uid);
  info.group = static_cast<unsigned>(st.st_gid);
  return info;
}

// ---------------------------------------------- removal on an interrupt
//
// A table the signal handler can read without locks: a slot is filled while
// disarmed and armed last.  A handful of temporaries is all a run makes.

struct InterruptSlot {
  volatile sig_atomic_t armed = 0;
  int dir_fd = -1;
  char name[256] = {};
};
std::array<InterruptSlot, 8> g_interrupt_slots;
constexpr std::array<int, 3> kInterruptSignals{SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[kInterruptSignals.size()];
bool g_interrupt_handlers_installed = false;

void on_interrupt(int sig) {
  int saved_errno = errno;
  for (InterruptSlot& slot : g_interrupt_slots) {
    if (slot.armed) unlinkat(slot.dir_fd, slot.name, 0);
  }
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
    sigaction(kInterruptSignals[i], &action, &g_previous[i]);
  }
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
  if (listing_ != nullptr) closedir(listing_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::vector<std::string> PosixFileSystem::list() {
  // One stream over the directory, read again from its start each time: the
  // names are looked up for every file a program touches.
  if (listing_ == nullptr) {
    int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_with_errno(errno, "read directory", path_);
    listing_ = fdopendir(fd);
    if (listing_ == nullptr) {
      int err = errno;
      ::close(fd);
      fail_with_errno(err, "read directory", path_);
    }
  } else {
    rewinddir(listing_);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(listing_)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) fail_with_errno(errno, "read directory", path_);
  return names;
}

std::optional<FileInfo> PosixFileSystem::stat(const std::string& name) {
  check_plain_name(name, "stat");
  struct stat st;
  if (fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno(errno, "stat", name);
  }
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  if (info.symlink) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlinkat(dir_fd_, name.c_str(), target.data(), target.size());
    if (n >= 0)
      info.link_target.assign(target.data(), static_cast<std::size_t>(n));
  }
  info.owner = static_cast<unsigned>(st.st_uid);
  info.group = static_cast<unsigned>(st.st_gid);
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
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case OpenMode::kReadOnly:
      flags |= O_RDONLY | O_NONBLOCK;  // never hang on a FIFO
      break;
    case OpenMode::kReadOnlyNoFollow:
      flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
      break;
  }
  // New data files get the usual 0666 less the umask; a temporary file stays
  // private until it takes the mode of the file it replaces.
  mode_t create_mode = mode == OpenMode::kCreateNew ? 0600 : 0666;
  int fd = openat(dir_fd_, name.c_str(), flags, create_mode);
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
  files_[fd] = OpenFile{name};
  return fd;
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

std::uint64_t PosixFileSystem::size(Handle h) {
  struct stat st;
  if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", file(h).name);
  return static_cast<std::uint64_t>(st.st_size);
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
  struct stat st;
  if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", file(h).name);
  return file_info(st);
}

bool PosixFileSystem::same_file(const std::string& name, Handle h) {
  check_plain_name(name, "stat");
  struct stat entry, open;
  if (fstatat(dir_fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail_with_errno(errno, "stat", name);
  }
  if (fstat(h, &open) != 0) fail_with_errno(errno, "stat", file(h).name);
  return entry.st_dev == open.st_dev && entry.st_ino == open.st_ino;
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
    slot.armed = 1;
    return;
  }
  throw Failure(kTooManyFiles, "delete '" + name + "': too many temporaries");
}

// flock() on the directory itself: every run that may change it holds the
// lock on its own open of the directory, so two runs cannot interleave, and
// the lock goes with the process, however it ends.
bool PosixFileSystem::lock_directory() {
  if (flock(dir_fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  fail_with_errno(errno, "lock directory", path_);
}

bool PosixFileSystem::directory_locked() {
  int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(errno, "open directory", path_);
  int result = flock(fd, LOCK_SH | LOCK_NB);
  int err = errno;
  ::close(fd);  // and with it the shared lock, if it was taken
  if (result == 0) return false;
  if (err == EWOULDBLOCK) return true;
  fail_with_errno(err, "look at the lock of directory", path_);
}

}  // namespace zt
