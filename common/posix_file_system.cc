#include "common/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  for (auto& [fd, name] : names_) ::close(fd);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::vector<std::string> PosixFileSystem::list() {
  int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(errno, "read directory", path_);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    fail_with_errno(err, "read directory", path_);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  closedir(dir);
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
  names_[fd] = name;
  return fd;
}

std::size_t PosixFileSystem::read_at(Handle h, std::uint64_t offset, char* data,
                                     std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n =
        pread(h, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, "read", names_[h]);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PosixFileSystem::write_at(Handle h, std::uint64_t offset, const char* data,
                               std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n =
        pwrite(h, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, "write", names_[h]);
    }
    if (n == 0) fail_with_errno(ENOSPC, "write", names_[h]);
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t PosixFileSystem::size(Handle h) {
  struct stat st;
  if (fstat(h, &st) != 0) fail_with_errno(errno, "stat", names_[h]);
  return static_cast<std::uint64_t>(st.st_size);
}

void PosixFileSystem::will_read_sequentially(Handle h) {
  // Only a hint: a system that ignores it reads the file just the same.
  (void)posix_fadvise(h, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void PosixFileSystem::set_mode(Handle h, unsigned mode) {
  if (fchmod(h, mode) != 0) fail_with_errno(errno, "chmod", names_[h]);
}

void PosixFileSystem::sync(Handle h) {
  if (fsync(h) != 0) fail_with_errno(errno, "sync", names_[h]);
}

void PosixFileSystem::close(Handle h) {
  std::string name = names_[h];
  names_.erase(h);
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
