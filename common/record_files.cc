#include "common/record_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/names.h"

namespace zt {

namespace {

// Reads go through a window of the file, so that walking a file record by
// record, forwards or backwards, costs one system call per window.  A
// window is kWindowBytes long where the records are taken here and there
// (a sort's reading in key order), and kLongWindowBytes once they are
// taken from the start onwards, window after window (a conversion).
constexpr std::uint64_t kWindowBytes = 64 * 1024;
constexpr std::uint64_t kLongWindowBytes = 1024 * 1024;
// What a snapshot reads at a time.
constexpr std::size_t kSnapshotPiece = 1024 * 1024;
// Write-behind flushes once this much is pending: kWriteBehindBytes while
// the file is short (pieces that the processor's cache still holds), and
// kLongWriteBehindBytes once it has grown past kLongWriteBehindFrom (fewer
// calls for a long conversion).
constexpr std::size_t kWriteBehindBytes = 256 * 1024;
constexpr std::size_t kLongWriteBehindBytes = 1024 * 1024;
constexpr std::uint64_t kLongWriteBehindFrom = 8 * 1024 * 1024;

// The highest record number whose offset a file of records this long can
// hold: worked out once a file, a division being dear in a loop over records.
std::int64_t last_record_number(int record_length) {
  return std::numeric_limits<std::int64_t>::max() / record_length;
}

}  // namespace

struct RecordFiles::File {
  File(FileSystem::Handle h, std::string file_name, int length, bool created)
      : handle(h),
        name(std::move(file_name)),
        record_length(length),
        last_record(last_record_number(length)),
        buffer(length, ' '),
        digest_kept(created) {}

  FileSystem::Handle handle;
  std::string name;
  int record_length;
  std::int64_t last_record;
  std::vector<char> buffer;

  std::uint64_t window_start = 0;
  std::uint64_t window_length = kWindowBytes;  // as read: short or long
  std::size_t window_capacity = 0;
  // Bytes read from window_start on: window_size of them.  Never cleared
  // before a read (a vector would be), so that a short file costs only the
  // memory its bytes take.
  std::unique_ptr<char[]> window;
  std::size_t window_size = 0;
  bool window_valid = false;

  bool write_behind = false;
  // File offset of the first byte in pending, which is one unbroken run.
  std::uint64_t pending_start = 0;
  std::vector<char> pending;

  // For a file created here and written from its start to its end, what it
  // holds, kept while it is written; any other write ends that.
  bool digest_kept = false;
  Checksum digest;
  std::uint64_t digested_to = 0;

  // For a data file: what it was when opened, and the bytes read from its
  // start in order so far, summed unless the system proves, as the file is
  // first read from its start, that nobody wrote to it since the open (its
  // snapshot then needs no digest, unless that proof is gone by then).
  // Asked once, and only of a file so read: -1 until then.
  bool data = false;
  int summing = -1;
  FileInfo opened;
  Checksum read_sum;
  std::uint64_t read_to = 0;
};

// Left-justifies: in a 5-byte field ABC is followed by two spaces, and ABCDEFG is cut to ABCDE.
void store_field(const FieldView& view, std::string_view text) {
  std::span<char> bytes = view.bytes();
  std::size_t n = std::min(text.size(), bytes.size());
  std::memcpy(bytes.data(), text.data(), n);
  std::memset(bytes.data() + n, ' ', bytes.size() - n);
}

// Right-justifies without turning the characters round: in a 5-byte field ABC comes after two
// spaces, while ABCDEFG still keeps ABCDE.
void store_field_reversed(const FieldView& view, std::string_view text) {
  std::span<char> bytes = view.bytes();
  std::size_t n = std::min(text.size(), bytes.size());
  std::size_t pad = bytes.size() - n;
  std::memset(bytes.data(), ' ', pad);
  std::memcpy(bytes.data() + pad, text.data(), n);  // the first n characters
}

RecordFiles::RecordFiles(FileSystem& fs) : fs_(fs) {}

// Pending bytes are not written here, so a written file needs close or release first. A failed
// close goes unreported, because a destructor must not throw.
RecordFiles::~RecordFiles() {
  for (auto& f : files_) {
    if (!f) continue;
    try {
      fs_.close(f->handle);
    } catch (const Failure&) {
    }
    f.reset();
  }
}

RecordFiles::File& RecordFiles::file(int number) {
  if (number < kFirstNumber || number > kLastNumber || !files_[number]) {
    throw Failure(kBadFileNumber, "bad file number " + std::to_string(number));
  }
  return *files_[number];
}

bool RecordFiles::is_open(int number) const {
  return number >= kFirstNumber && number <= kLastNumber && files_[number];
}

namespace {
// Runs before the file system is touched, so a refused call neither opens nor creates a file.
void check_new_number(int number, bool open, int record_length) {
  if (number < RecordFiles::kFirstNumber || number > RecordFiles::kLastNumber)
    throw Failure(kBadFileNumber, "bad file number " + std::to_string(number));
  if (open)
    throw Failure(kFileAlreadyOpen,
                  "file number " + std::to_string(number) + " already open");
  if (record_length < 1)
    throw Failure(kBadRecordNumber,
                  "bad record length " + std::to_string(record_length));
}
}  // namespace

void RecordFiles::open_record_file(int number, std::string_view name,
                                   int record_length) {
  check_new_number(number, is_open(number), record_length);
  std::string actual = resolve_name(fs_, name);
  FileSystem::Handle h = fs_.open(actual, OpenMode::kReadWriteCreate);
  // Record files are read from their first record to their last.
  fs_.will_read_sequentially(h);
  files_[number].reset(new File(h, actual, record_length, false));
}

void RecordFiles::open_data_file(int number, std::string_view name,
                                 int record_length) {
  check_new_number(number, is_open(number), record_length);
  std::string actual = resolve_name(fs_, name);
  FileSystem::Handle h = fs_.open(actual, OpenMode::kData);
  auto f = std::make_unique<File>(h, actual, record_length, false);
  try {
    fs_.will_read_sequentially(h);
    f->data = true;
    f->opened = fs_.info(h);
  } catch (const Failure&) {
    // The slot is still empty, so the handle has to be closed here; a second failure is swallowed
    // to let the first reach the caller.
    try {
      fs_.close(h);
    } catch (const Failure&) {
    }
    throw;
  }
  files_[number] = std::move(f);
}

void RecordFiles::create_record_file(int number, std::string_view name,
                                     int record_length) {
  check_new_number(number, is_open(number), record_length);
  std::string actual = upper_case(name);
  FileSystem::Handle h = fs_.open(actual, OpenMode::kCreateTemporary);
  files_[number].reset(new File(h, actual, record_length, true));
}

// Widths 3, 5 and 2 give views at offsets 0, 3 and 8 of the buffer. Each call starts again at
// offset 0, so several layouts can lie over one record.
std::vector<FieldView> RecordFiles::define_fields(int number,
                                                  std::span<const int> widths) {
  File& f = file(number);
  std::vector<FieldView> views;
  std::size_t offset = 0;
  for (int width : widths) {
    if (width < 0 || offset + width > f.buffer.size())
      throw Failure(kOverflow, "fields wider than the record of " + f.name);
    views.emplace_back(std::span<char>(f.buffer.data() + offset, width));
    offset += width;
  }
  return views;
}

namespace {
std::uint64_t record_offset(std::int64_t n, int record_length,
                            std::int64_t last, const std::string& name) {
  if (n < 1 || n > last)
    throw Failure(kBadRecordNumber,
                  "bad record number " + std::to_string(n) + " in " + name);
  return static_cast<std::uint64_t>(n - 1) * record_length;
}
}  // namespace

void RecordFiles::flush(File& f) {
  if (f.pending.empty()) return;
  // Dropped even if the write fails (it failed), but the buffer is kept for
  // the next writes, so that a long run of records is not spent growing it.
  struct Drop {
    std::vector<char>& pending;
    ~Drop() { pending.clear(); }
  } drop{f.pending};
  write(f, f.pending_start, f.pending.data(), f.pending.size());
}

void RecordFiles::write(File& f, std::uint64_t offset, const char* data,
                        std::size_t size) {
  fs_.write_at(f.handle, offset, data, size);
  // Writes of 300 bytes at 0 and then at 300 keep the digest going; a later rewrite at 0 ends it
  // for good, as nothing sets digest_kept again.
  if (f.digest_kept && offset == f.digested_to) {
    f.digest.add(data, size);
    f.digested_to += size;
  } else {
    f.digest_kept = false;
  }
}

void RecordFiles::get_record(int number, std::int64_t n) {
  File& f = file(number);
  std::uint64_t offset =
      record_offset(n, f.record_length, f.last_record, f.name);
  flush(f);
  std::uint64_t length = f.record_length;
  if (!f.window_valid || offset < f.window_start ||
      offset + length > f.window_start + f.window_length + length) {
    // The record follows the window just read: the file is being walked
    // from its start onwards.  (Walking backwards, as a sort of keys in
    // reverse order reads the reviews, long windows cost more in the
    // memory they first touch than they save in calls.)
    const bool onwards = f.window_valid &&
                         offset >= f.window_start + f.window_length &&
                         offset < f.window_start + f.window_length + length;
    // A window aligned on kWindowBytes, long enough for a record that starts
    // near its end.
    f.window_start = offset / kWindowBytes * kWindowBytes;
    f.window_length = onwards ? kLongWindowBytes : kWindowBytes;
    const std::size_t want =
        static_cast<std::size_t>(f.window_length) + f.record_length;
    if (f.window_capacity < want) {
      f.window.reset(new char[want]);
      f.window_capacity = want;
    }
    f.window_valid = false;
    std::size_t got =
        fs_.read_at(f.handle, f.window_start, f.window.get(), want);
    f.window_size = got;
    f.window_valid = true;
    if (f.data && f.window_start == 0 && f.read_to == 0 && f.summing < 0)
      f.summing = fs_.unwritten_since_open(f.handle) ? 0 : 1;
    if (f.data && f.summing == 1 && f.window_start <= f.read_to &&
        f.read_to < f.window_start + got) {
      const std::size_t from =
          static_cast<std::size_t>(f.read_to - f.window_start);
      f.read_sum.add(f.window.get() + from, got - from);
      f.read_to = f.window_start + got;
    }
  }
  std::uint64_t from = offset - f.window_start;
  std::size_t have = from >= f.window_size
                         ? 0
                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                               length, f.window_size - from));
  if (have > 0) std::memcpy(f.buffer.data(), f.window.get() + from, have);
  // Past the end of the file every byte reads as NUL.
  std::memset(f.buffer.data() + have, 0, f.buffer.size() - have);
}

void RecordFiles::put_record(int number, std::int64_t n) {
  put_record(number, n, file(number).buffer.size());
}

void RecordFiles::put_record(int number, std::int64_t n, std::size_t bytes) {
  File& f = file(number);
  bytes = std::min(bytes, f.buffer.size());
  std::uint64_t offset =
      record_offset(n, f.record_length, f.last_record, f.name);
  f.window_valid = false;
  if (!f.write_behind) {
    write(f, offset, f.buffer.data(), bytes);
    return;
  }
  if (!f.pending.empty() && offset != f.pending_start + f.pending.size())
    flush(f);
  if (f.pending.empty()) f.pending_start = offset;
  f.pending.insert(f.pending.end(), f.buffer.begin(), f.buffer.begin() + bytes);
  const std::size_t limit = f.pending_start < kLongWriteBehindFrom
                                ? kWriteBehindBytes
                                : kLongWriteBehindBytes;
  if (f.pending.size() >= limit) flush(f);
}

std::uint64_t RecordFiles::file_length(int number) {
  File& f = file(number);
  flush(f);
  return fs_.size(f.handle);
}

DataSnapshot RecordFiles::snapshot(int number) {
  File& f = file(number);
  if (!f.data)
    throw Failure(kBadFileNumber, f.name + " is not open as a data file");
  // What a lease proves unwritten need not be read whole for its digest.
  if (f.read_to < f.opened.size && fs_.unwritten_since_open(f.handle))
    return {f.name, f.handle, f.opened, std::nullopt};
  std::unique_ptr<char[]> piece;
  while (f.read_to < f.opened.size) {
    if (!piece) piece.reset(new char[kSnapshotPiece]);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kSnapshotPiece, f.opened.size - f.read_to));
    std::size_t got = fs_.read_at(f.handle, f.read_to, piece.get(), want);
    f.read_sum.add(piece.get(), got);
    f.read_to += got;
    if (got < want) break;  // shorter now: what it holds differs
  }
  return {f.name, f.handle, f.opened,
          FileDigest{f.read_to, f.read_sum.value()}};
}

int RecordFiles::record_length(int number) {
  return file(number).record_length;
}

const std::string& RecordFiles::name(int number) { return file(number).name; }

FileSystem::Handle RecordFiles::handle(int number) {
  return file(number).handle;
}

void RecordFiles::copy_record(int from, int to) {
  File& source = file(from);
  File& target = file(to);
  if (source.record_length != target.record_length)
    throw Failure(kOverflow, source.name + " and " + target.name +
                                 " have records of different lengths");
  std::memcpy(target.buffer.data(), source.buffer.data(), source.buffer.size());
}

// A failed write may then show at a later call, such as get_record, flush or close, not at the put
// that gave the bytes.
void RecordFiles::set_write_behind(int number) {
  file(number).write_behind = true;
}

void RecordFiles::flush(int number) { flush(file(number)); }

void RecordFiles::sync(int number) {
  File& f = file(number);
  flush(f);
  fs_.sync(f.handle);
}

void RecordFiles::close(int number) { fs_.close(release(number).handle); }

// Empties the slot first, so the number is free again even if the flush fails; held keeps f alive
// meanwhile. On success the handle stays open and passes to the caller.
ReleasedFile RecordFiles::release(int number) {
  File& f = file(number);
  std::unique_ptr<File> held = std::move(files_[number]);
  try {
    flush(f);
  } catch (const Failure&) {
    try {
      fs_.close(f.handle);
    } catch (const Failure&) {
    }
    throw;
  }
  if (!f.digest_kept) return {f.handle, std::nullopt};
  return {f.handle, FileDigest{f.digested_to, f.digest.value()}};
}

void RecordFiles::close_all() {
  // Every file is closed even when one of them fails; the first failure is
  // the one reported.
  std::optional<Failure> first;
  for (int number = kFirstNumber; number <= kLastNumber; ++number) {
    if (!files_[number]) continue;
    try {
      // A close that fails has emptied its slot too, so a second close_all would not try it again.
      close(number);
    } catch (const Failure& f) {
      if (!first) first = f;
    }
  }
  if (first) throw *first;
}

}  // namespace zt
