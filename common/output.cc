#include "common/output.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/process.h"

namespace zt {

namespace {

constexpr int kStandardOutput = 1;

// A descriptor written with the system's write: standard output, or a file
// opened at the first write.
class DescriptorOutput : public Output {
 public:
  explicit DescriptorOutput(std::optional<std::string> path)
      : path_(std::move(path)), fd_(path_ ? -1 : kStandardOutput) {}
  ~DescriptorOutput() override {
    if (path_ && fd_ >= 0) output_system::close(fd_);
  }

  void write(std::string_view bytes) override {
    open_file();
    if (!path_ && (closed_at_start() & (1u << kStandardOutput)) != 0)
      fail_with_errno(EBADF, "write", name());
    while (!bytes.empty()) {
      long n = output_system::write(fd_, bytes.data(), bytes.size());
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
      if ((closed_at_start() & (1u << kStandardOutput)) != 0)
        fail_with_errno(EBADF, "write", name());
      return;  // standard output stays open for the program's end
    }
    int fd = fd_;
    fd_ = -1;
    // A file system may report a failed write only at close.
    if (output_system::close(fd) != 0) fail_with_errno(errno, "close", name());
  }

  void abandon() override {
    if (!path_ || !created_) return;
    if (fd_ >= 0) output_system::close(fd_);
    fd_ = -1;
    output_system::remove(*path_);
  }

 private:
  std::string name() const { return path_ ? *path_ : "standard output"; }

  void open_file() {
    if (!path_ || created_) return;
    fd_ = output_system::create(*path_);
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
