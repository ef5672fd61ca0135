#include "common/output.h"

#include <algorithm>
#include <cerrno>

namespace zt {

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
