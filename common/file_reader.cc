#include "common/file_reader.h"

#include <algorithm>

namespace zt {

SequentialReader::SequentialReader(FileSystem& fs,
                                   std::optional<std::string_view> name)
    : fs_(fs) {
  if (name) handle_ = fs_.open(std::string(*name), OpenMode::kReadOnly);
}

SequentialReader::~SequentialReader() {
  if (handle_) {
    try {
      fs_.close(*handle_);
    } catch (const Failure&) {
      // Already failing: the first failure is the one to report.
    }
  }
}

void SequentialReader::finish() {
  if (!handle_) return;
  FileSystem::Handle h = *handle_;
  handle_.reset();
  fs_.close(h);
}

std::string_view SequentialReader::next(std::size_t size) {
  if (start_ + size > buffer_.size()) refill(size);
  std::string_view bytes(buffer_.data() + start_, size);
  start_ += size;
  return bytes;
}

void SequentialReader::refill(std::size_t size) {
  buffer_.erase(0, start_);
  start_ = 0;
  std::size_t have = buffer_.size();
  std::size_t want = std::max(size, kChunk);
  buffer_.resize(have + want, '\0');
  if (handle_ && !ended_) {
    std::size_t got =
        fs_.read_at(*handle_, offset_, buffer_.data() + have, want);
    offset_ += got;
    ended_ = got < want;
  }
}

}  // namespace zt
