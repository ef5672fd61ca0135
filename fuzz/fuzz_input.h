// What the fuzz targets share: the fuzzer's bytes taken apart into the
// pieces of a database, records read as the record service reads them, and
// a broken invariant reported and turned into a crash the fuzzer keeps.
//
//   zt::fuzz::Reader in{data, size};
//   int count = in.byte();             // 0 once the bytes run out
//   std::string title = in.chunk();    // a two-byte little-endian length,
//                                      // then that many bytes (or fewer)
//   std::string fill = in.rest();      // everything left
//   zt::fuzz::check(ok, "what broke");
#ifndef ZT_FUZZ_FUZZ_INPUT_H_
#define ZT_FUZZ_FUZZ_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zt::fuzz {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  int byte() { return at < size ? data[at++] : 0; }
  std::string chunk() {
    std::size_t length = byte();
    length |= static_cast<std::size_t>(byte()) << 8;
    length = std::min(length, size - std::min(size, at));
    std::string bytes(reinterpret_cast<const char*>(data + at), length);
    at += length;
    return bytes;
  }
  std::string rest() {
    std::string bytes(reinterpret_cast<const char*>(data + std::min(at, size)),
                      size - std::min(at, size));
    at = size;
    return bytes;
  }
};

// Record n (from 1) of a file as the record service reads it: bytes past
// the end read as NUL.
inline std::string record(const std::string& file, std::size_t n,
                          std::size_t length) {
  std::string bytes;
  std::size_t start = (n - 1) * length;
  if (start < file.size()) bytes = file.substr(start, length);
  bytes.resize(length, '\0');
  return bytes;
}

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace zt::fuzz

#endif  // ZT_FUZZ_FUZZ_INPUT_H_
