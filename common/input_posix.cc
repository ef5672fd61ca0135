#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/input.h"

namespace zt::input_system {

int standard_input() { return STDIN_FILENO; }

int open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Opening a directory for reading succeeds; reading it does not, and
  // says so less plainly.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

long read(int fd, char* data, std::size_t size) {
  return static_cast<long>(::read(fd, data, size));
}

bool identity(int fd, FileId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

void close(int fd) { ::close(fd); }

}  // namespace zt::input_system
