#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/output.h"

namespace zt {

namespace output_system {

int create(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

long write(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

int write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int close(int fd) { return ::close(fd); }

void remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace output_system

bool lies_in_directory(const std::string& path, const std::string& directory) {
  // A link is followed as opening the path would follow it; a path that
  // does not exist yet is looked at as it is.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    ::free(resolved);
  }
  std::size_t slash = target.find_last_of('/');
  std::string parent = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : target.substr(0, slash);
  struct stat in, of;
  if (::stat(parent.c_str(), &in) != 0 || ::stat(directory.c_str(), &of) != 0)
    return false;
  return in.st_dev == of.st_dev && in.st_ino == of.st_ino;
}

}  // namespace zt
