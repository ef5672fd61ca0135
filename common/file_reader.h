// A file read once from its start, in large pieces (1 MiB, with the file
// system told that it is read sequentially, for read-ahead).
//
//   SequentialReader reader(fs, "TITLE.ZTF");   // opened read-only
//   std::string_view key = reader.next(8);      // the first 8 bytes
//   ...
//   reader.finish();                            // closed; may throw
//
// Bytes past the end of the file read as NUL, as the record files read them
// (record_files.h), so a reader walks a short file at the same record
// numbers as its longer neighbours.  A reader of no file (std::nullopt)
// reads only NUL bytes and opens nothing.  The file is only ever opened
// read-only: a reader never creates, writes or changes a file.
//
// Error handling: a failure to open, read or close throws Failure.  The
// destructor closes a file still open and swallows a failure, which only
// happens while another failure is already on its way; call finish() to
// have a failure to close reported.
#ifndef ZT_COMMON_FILE_READER_H_
#define ZT_COMMON_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"

namespace zt {

class SequentialReader {
 public:
  SequentialReader(FileSystem& fs, std::optional<std::string_view> name);
  ~SequentialReader();
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // The next `size` bytes; valid until the next call.
  std::string_view next(std::size_t size);
  // Closes the file; a failure to close is a failure to read it.
  void finish();

 private:
  static constexpr std::size_t kChunk = 1024 * 1024;
  void refill(std::size_t size);

  FileSystem& fs_;
  std::optional<FileSystem::Handle> handle_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
  std::unique_ptr<char[]> buffer_;  // bytes [start_, end_) not yet taken
  std::size_t capacity_ = 0, start_ = 0, end_ = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_FILE_READER_H_
