#include "common/file_reader.h"

#include <algorithm>
#include <cstring>

namespace zt {

SequentialReader::SequentialReader(FileSystem& fs,
                                   std::optional<std::string_view> name)
    : fs_(fs) {
  if (!name) return;
  handle_ = fs_.open(std::string(*name), OpenMode::kReadOnly);
  fs_.will_read_sequentially(*handle_);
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
  if (end_ - start_ < size) refill(size);
  std::string_view bytes(buffer_.get() + start_, size);
  start_ += size;
  return bytes;
}

void SequentialReader::refill(std::size_t size) {
  // What is left of the last piece (less than `size`) moves to the front,
  // and a whole piece is read after it: the reads stay kChunk long and at
  // multiples of kChunk in the file.
  std::size_t have = end_ - start_;
  if (capacity_ < kChunk + size) {
    std::unique_ptr<char[]> bigger(new char[kChunk + size]);
    if (have != 0) std::memcpy(bigger.get(), buffer_.get() + start_, have);
    buffer_ = std::move(bigger);
    capacity_ = kChunk + size;
  } else if (have != 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, have);
  }
  start_ = 0;
  end_ = have;
  if (handle_ && !ended_) {
    std::size_t got =
        fs_.read_at(*handle_, offset_, buffer_.get() + end_, kChunk);
    offset_ += got;
    end_ += got;
    ended_ = got < kChunk;
  }
  if (end_ < size) {
    std::memset(buffer_.get() + end_, 0, size - end_);
    end_ = size;
  }
}

}  // namespace zt
