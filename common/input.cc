#include "common/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zt {

namespace {

class DescriptorInput : public Input {
 public:
  DescriptorInput(int fd, std::string name, bool owned)
      : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~DescriptorInput() override {
    if (owned_) input_system::close(fd_);
  }
  DescriptorInput(const DescriptorInput&) = delete;
  DescriptorInput& operator=(const DescriptorInput&) = delete;

  std::size_t read(char* data, std::size_t size) override {
    std::size_t got = 0;
    // A pipe hands over what it holds; the caller wants the piece full.
    while (got < size) {
      long n = input_system::read(fd_, data + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_with_errno(errno, "read", name_);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  std::optional<FileId> identity() override {
    FileId id;
    if (!input_system::identity(fd_, id)) return std::nullopt;
    return id;
  }

  const std::string& name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Input> open_input(const std::optional<std::string>& path) {
  if (!path) {
    return std::make_unique<DescriptorInput>(input_system::standard_input(),
                                             "standard input", false);
  }
  int fd = input_system::open_for_reading(*path);
  if (fd < 0) fail_with_errno(errno, "open", *path);
  return std::make_unique<DescriptorInput>(fd, *path, true);
}

std::size_t MemoryInput::read(char* data, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size() - at_);
  if (fail_after_ && at_ + n > *fail_after_)
    fail_with_errno(fail_errno_, "read", name_);
  std::memcpy(data, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace zt
