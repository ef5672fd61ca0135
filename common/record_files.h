// Record files and field views.
//
//   RecordFiles files(fs);
//   files.open_record_file(5, "REVIEW.ZTF", 1187);
//   std::vector<FieldView> review = files.define_fields(5, widths);
//   files.get_record(5, n);          // record n into the buffer
//   store_field(review[6], "x");     // the views lie over the buffer
//   files.put_record(5, n);
//
// Files are numbered 1 to 9, each with its record buffer, and found by their
// DOS names (names.h).  Every failure throws Failure.
#ifndef ZT_COMMON_RECORD_FILES_H_
#define ZT_COMMON_RECORD_FILES_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "common/file_system.h"

namespace zt {

// A view of a fixed-width field inside a record buffer.  Reading it yields
// its full width.
class FieldView {
 public:
  FieldView() = default;
  explicit FieldView(std::span<char> bytes) : bytes_(bytes) {}
  std::string_view text() const { return {bytes_.data(), bytes_.size()}; }
  int width() const { return static_cast<int>(bytes_.size()); }
  std::span<char> bytes() const { return bytes_; }

 private:
  std::span<char> bytes_;
};

// Text at the start of the field, padded with spaces on the right.
void store_field(const FieldView& view, std::string_view text);
// Text at the end of the field, padded with spaces on the left.
void store_field_reversed(const FieldView& view, std::string_view text);
// Both cut a longer text to the field width, keeping its first characters.

// A data file as the run read it, so that its replacement can tell whether
// another program changed it since, or has it open (replacement.h).
struct DataSnapshot {
  std::string name;           // the entry, as found
  FileSystem::Handle handle;  // open as kData; RecordFiles closes it
  FileInfo info;              // identity, length and time when opened
  // What it held when read; nothing where the system proved, when the
  // snapshot was taken, that nobody had written to it since it was opened
  // (FileSystem::unwritten_since_open): the re-check then needs that proof
  // still, or finds the file opened by another program.
  std::optional<FileDigest> digest;
};

// A file handed over by RecordFiles::release.
struct ReleasedFile {
  FileSystem::Handle handle;
  std::optional<FileDigest> digest;  // what it holds, when that was kept
};

class RecordFiles {
 public:
  static constexpr int kFirstNumber = 1;
  static constexpr int kLastNumber = 9;

  explicit RecordFiles(FileSystem& fs);
  ~RecordFiles();  // closes what is still open, ignoring errors
  RecordFiles(const RecordFiles&) = delete;
  RecordFiles& operator=(const RecordFiles&) = delete;

  // Opens `name` for reading and writing, creating a missing file empty; an
  // existing file is never truncated.
  void open_record_file(int number, std::string_view name, int record_length);
  // Opens the data file `name` for reading only (OpenMode::kData), creating
  // a missing file empty: the programs replace data files, never write
  // them.  Every read of the file must go through this number.
  void open_data_file(int number, std::string_view name, int record_length);
  // Creates `name`, which must not exist, exclusively and never through a
  // link, removed should the program be interrupted from the moment it
  // exists (OpenMode::kCreateTemporary).  For temporary files.
  void create_record_file(int number, std::string_view name, int record_length);
  // Lays field views of the given widths end to end from offset 0.
  std::vector<FieldView> define_fields(int number, std::span<const int> widths);

  // Record n (from 1) into the buffer.  Past the end is no failure: every
  // byte past the end reads as NUL.
  void get_record(int number, std::int64_t n);
  // The buffer into record n; past the end extends the file.
  void put_record(int number, std::int64_t n);
  // Only the first `bytes` bytes of the buffer, as record n: for the
  // partial record at the end of a file copied as it is.
  void put_record(int number, std::int64_t n, std::size_t bytes);
  std::uint64_t file_length(int number);
  // What a data file held: the bytes read so far from its start in order
  // (reading it from start to end costs nothing more), and the rest of its
  // length at opening read now, unless the system proves the file
  // unwritten since it was opened (then no digest).  Take it before the
  // program relies on what it read, or once it has read the file from start
  // to end.
  DataSnapshot snapshot(int number);
  int record_length(int number);
  // The name the file has in the directory.
  const std::string& name(int number);
  // The file system's handle of the file, which stays RecordFiles'.
  FileSystem::Handle handle(int number);

  // The buffer of file `from` copied whole into that of `to`, whose records
  // are as long: what storing each field into a field of equal width does,
  // in one copy.
  void copy_record(int from, int to);

  // Keep writes in memory until the file is synced or closed, for a file
  // written from start to end.  A failed write then shows at sync or close.
  void set_write_behind(int number);
  // Writes out what write-behind holds, without syncing, so that a failed
  // write shows where the caller wants it to.
  void flush(int number);
  void sync(int number);  // flushes and syncs the file to the disk
  void close(int number);
  // Flushes the file and hands its handle to the caller, who closes it; the
  // number is free again.  For a temporary given to a Replacement, with
  // what it holds when it was created here and written from start to end.
  ReleasedFile release(int number);
  void close_all();  // flushes and closes every open file
  bool is_open(int number) const;

 private:
  struct File;
  File& file(int number);
  void flush(File& f);
  void write(File& f, std::uint64_t offset, const char* data, std::size_t size);

  FileSystem& fs_;
  std::array<std::unique_ptr<File>, kLastNumber + 1> files_;
};

}  // namespace zt

#endif  // ZT_COMMON_RECORD_FILES_H_
