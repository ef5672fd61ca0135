// A program's stream of output: standard output, or a file named on its
// command line (zt-export writes the whole database out through one).
//
//   std::unique_ptr<Output> out = open_output(path);  // or standard output
//   out->write(text);      // as many times as needed, in large pieces
//   out->finish();         // everything out, the file closed
//   ...
//   out->abandon();        // after a failure instead of finish()
//
// Error handling: a failed write or close throws Failure naming the output
// and the system's reason ("write out.csv: No space left on device").  A
// write to a pipe whose reader is gone fails with EPIPE (SIGPIPE is ignored,
// process.h), and standard output that was closed at the start with EBADF.  The
// in-memory MemoryOutput stands in for tests, with a fault hook.
#ifndef ZT_COMMON_OUTPUT_H_
#define ZT_COMMON_OUTPUT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace zt {

class Output {
 public:
  virtual ~Output() = default;
  // All of `bytes`, or a Failure.
  virtual void write(std::string_view bytes) = 0;
  // Everything written is out and the output closed; a failure to close is
  // a failure to write.
  virtual void finish() = 0;
  // What was written is of no use (the run failed): a file made for the
  // output is deleted, so that no partial copy passes for a whole one.
  // Standard output is left as it is.  Never fails.
  virtual void abandon() = 0;
};

// Standard output for nothing, else the file at `path` (relative to the
// working directory).  The file is created, or emptied, only at the first
// write or at finish(), so that a run that stops before it writes anything
// leaves no file behind.
std::unique_ptr<Output> open_output(const std::optional<std::string>& path);

// Whether the file at `path` lies in `directory`, or would be created
// there: its own directory, after following a link at `path`, is that
// directory.  For a program that must not write in the directory it reads.
bool lies_in_directory(const std::string& path, const std::string& directory);

// The system's calls under the output, in the POSIX manner on either system
// (output_posix.cc, output_win32.cc): a descriptor, and -1 with errno set on
// failure.  On Windows a Win32 error becomes the errno of its POSIX
// counterpart (a pipe without a reader EPIPE, a full disk ENOSPC), so that
// a failure reads as it does on Linux.
namespace output_system {
// The file at `path` for writing only, created or emptied, in binary mode,
// not inherited by child processes.
int create(const std::string& path);
// Up to `size` bytes; how many were written.
long write(int fd, const char* data, std::size_t size);
// Text for a person (a report, a message), UTF-8 with line feeds, all of
// it; 0 when it was written.  POSIX writes its bytes as they are; Windows
// gives a console UTF-16 and a file or a pipe CR LF line ends.
int write_text(int fd, std::string_view text);
int close(int fd);
void remove(const std::string& path);  // never fails
}  // namespace output_system

// Output kept in memory, for tests.
class MemoryOutput : public Output {
 public:
  // The write that would take the output past `bytes` bytes fails with
  // `err` (and so does every write after it); so does finish() when `bytes`
  // is what was written.
  void fail_after(std::size_t bytes, int err);
  const std::string& bytes() const { return bytes_; }
  bool finished() const { return finished_; }
  bool abandoned() const { return abandoned_; }
  int writes() const { return writes_; }

  void write(std::string_view bytes) override;
  void finish() override;
  void abandon() override { abandoned_ = true; }

 private:
  std::string bytes_;
  std::optional<std::size_t> fail_after_;
  int fail_errno_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  int writes_ = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_OUTPUT_H_
