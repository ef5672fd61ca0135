#include "common/checksum.h"

#include <bit>
#include <cstring>

namespace zt {

namespace {

constexpr std::uint64_t kPrime1 = 0x9e3779b97f4a7c15;
constexpr std::uint64_t kPrime2 = 0xc2b2ae3d27d4eb4f;

std::uint64_t rotate_left(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// Eight bytes as a little-endian word, whatever the machine's order, so
// that a journal written on one machine reads the same on another.
std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i)
      swapped = (swapped << 8) | ((word >> (8 * i)) & 0xff);
    word = swapped;
  }
  return word;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
  return rotate_left(lane ^ (word * kPrime2), 31) * kPrime1;
}

}  // namespace

// Four lanes, each taking every fourth word, so that the multiplications of
// one block do not wait for each other.  The lanes stay in registers for
// the whole run of blocks: kept in the object, every one went through
// memory between blocks (the bytes might have been the object's own), and
// the checksum took half the time of a conversion.
void Checksum::mix(const unsigned char* blocks, std::size_t count) {
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; count > 0; --count, blocks += kBlock) {
    a = round(a, load_word(blocks));
    b = round(b, load_word(blocks + 8));
    c = round(c, load_word(blocks + 16));
    d = round(d, load_word(blocks + 24));
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
}

void Checksum::add(const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  length_ += size;
  while (size > 0 && pending_size_ > 0) {
    pending_[pending_size_++] = *bytes++;
    --size;
    if (pending_size_ == kBlock) {
      mix(pending_, 1);
      pending_size_ = 0;
    }
  }
  mix(bytes, size / kBlock);
  bytes += size / kBlock * kBlock;
  size %= kBlock;
  std::memcpy(pending_ + pending_size_, bytes, size);
  pending_size_ += size;
}

std::uint64_t Checksum::value() const {
  unsigned char tail[kBlock] = {};
  std::memcpy(tail, pending_, pending_size_);
  std::uint64_t h = length_;
  for (int i = 0; i < 4; ++i) {
    h = round(h, round(lanes_[i], load_word(tail + 8 * i)));
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53;
  h ^= h >> 33;
  return h;
}

}  // namespace zt
