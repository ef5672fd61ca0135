#include "common/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/process.h"

namespace zt {

namespace {

// A descriptor written with write(2): standard output, or a file opened at
// the first write.
class DescriptorOutput : public Output {
 public:
  explicit DescriptorOutput(std::optional<std::string> path)
      : path_(std::move(path)), fd_(path_ ? -1 : STDOUT_FILENO) {}
  ~DescriptorOutput() override {
    if (path_ && fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view bytes) override {
    open_file();
    if (!path_ && (closed_at_start() & (1u << STDOUT_FILENO)) != 0)
      fail_with_errno(EBADF, "write", name());
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_with_errno(errno, "write", name());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void finish() override {
    open_file();
    if (!path_) {
      // Even an empty output: the user asked for it where none can go.
      if ((closed_at_start() & (1u << STDOUT_FILENO)) != 0)
        fail_with_errno(EBADF, "write", name());
      return;  // standard output stays open for the program's end
    }
    int fd = fd_;
    fd_ = -1;
    // A file system may report a failed write only at close.
    if (::close(fd) != 0) fail_with_errno(errno, "close", name());
  }

  void abandon() override {
    if (!path_ || !created_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_->c_str());
  }

 private:
  std::string name() const { return path_ ? *path_ : "standard output"; }

  void open_file() {
    if (!path_ || created_) return;
    fd_ =
        ::open(path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail_with_errno(errno, "create", *path_);
    created_ = true;
  }

  std::optional<std::string> path_;
  int fd_;
  bool created_ = false;
};

}  // namespace

std::unique_ptr<Output> open_output(const std::optional<std::string>& path) {
  return std::make_unique<DescriptorOutput>(path);
}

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

void MemoryOutput::fail_after(std::size_t bytes, int err) {
  fail_after_ = bytes;
  fail_errno_ = err;
}

void MemoryOutput::write(std::string_view bytes) {
  ++writes_;
  if (fail_after_ && bytes_.size() + bytes.size() > *fail_after_) {
    bytes_.append(
        bytes.substr(0, *fail_after_ - std::min(*fail_after_, bytes_.size())));
    fail_with_errno(fail_errno_, "write", "memory output");
  }
  bytes_.append(bytes);
}

void MemoryOutput::finish() {
  if (fail_after_ && bytes_.size() >= *fail_after_)
    fail_with_errno(fail_errno_, "close", "memory output");
  finished_ = true;
}

}  // namespace zt
