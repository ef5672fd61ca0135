// A fast checksum of bytes fed in pieces, and what a file holds told by
// its length and checksum: how a replacement knows a whole file from a torn
// one.
#ifndef ZT_COMMON_CHECKSUM_H_
#define ZT_COMMON_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zt {

// A fast checksum of bytes, fed in pieces of any size: it tells a torn or
// half-written file from a whole one, and is no defence against anyone
// making a file look whole on purpose.
class Checksum {
 public:
  void add(const char* data, std::size_t size);
  void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
  std::uint64_t value() const;

 private:
  static constexpr std::size_t kBlock = 32;
  // `count` blocks of kBlock bytes into the lanes.
  void mix(const unsigned char* blocks, std::size_t count);
  std::uint64_t lanes_[4] = {0x243f6a8885a308d3, 0x13198a2e03707344,
                             0xa4093822299f31d0, 0x082efa98ec4e6c89};
  std::uint64_t length_ = 0;
  unsigned char pending_[kBlock] = {};
  std::size_t pending_size_ = 0;
};

// A file's bytes, as their length and checksum.
struct FileDigest {
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  bool operator==(const FileDigest&) const = default;
};

}  // namespace zt

#endif  // ZT_COMMON_CHECKSUM_H_
