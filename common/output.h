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
// process.h), unless it is standard output and the program asked to end
// quietly then (end_quietly_when_reader_gone), and standard output that was
// closed at the start fails with EBADF.  The in-memory MemoryOutput stands
// in for tests, with a fault hook.
#ifndef ZT_COMMON_OUTPUT_H_
#define ZT_COMMON_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // What was written is of no use (the run failed): a file the output made
  // is deleted, so that no partial copy passes for a whole one.  Nothing
  // else is ever deleted: an existing file named as the output stays as it
  // was, a device or a pipe keeps what was written to it, standard output
  // is left as it is.  Never fails.
  virtual void abandon() = 0;
  // What the user should be told of a finished output: an existing file
  // replaced whose owner could not be kept, in the words zt-sort uses.
  virtual std::vector<std::string> notes() const { return {}; }
};

// Standard output for nothing or `-`, else the file at `path` (relative to
// the working directory).  A path that names a descriptor (named_descriptor)
// is written through that inherited descriptor itself, as standard output
// is: never reopened, which would lose its O_APPEND and start at offset 0,
// and never replaced, emptied or deleted.  Nothing is opened before the
// first write or finish(), so that a run that stops before it writes
// anything leaves no file behind and an existing one untouched.  Then:
// - a regular file, or none yet, is written to a temporary beside it (a link
//   at `path` followed), synced, and renamed over it at finish(), and the
//   directory synced after: a failure at any point leaves the old file
//   whole, and once finish() returns not even a power cut undoes it.  The new
//   file keeps the old one's permission bits and owner, as far as the system
//   allows (where it allows only the group, the group alone; notes() then
//   says so).  An existing file the user may not write is refused, as
//   opening it would be, and so is a directory this user may not make the
//   new file in, in words that name the output;
// - anything else (a device, a pipe) is opened as it is and written
//   directly: never created, emptied or deleted.
// Text to a console (Windows) goes through the console's own wide output,
// whatever its code page, as every text for a person does, without a
// byte-order mark at its start, which a console would show as characters.
std::unique_ptr<Output> open_output(const std::optional<std::string>& path);

// The length of the start of `text` that ends with a whole UTF-8
// character: a character cut off at the end waits for the rest of its bytes.
std::size_t whole_utf8_characters(std::string_view text);

// Whether the file at `path` lies in `directory`, or would be created
// there: its own directory, after following a link at `path`, is that
// directory.  For a program that must not write in the directory it reads.
// False for a path that names a descriptor, which makes no file.
bool lies_in_directory(const std::string& path, const std::string& directory);

// Whether `path` and `other` lead to one file, whatever their names: the
// same device and inode (on Windows the same volume and file index), links
// followed, a path that names a descriptor taken as its file.  False when
// either is not there.  For a hard link of a file the
// program must not write.
bool same_file(const std::string& path, const std::string& other);

// The system's calls under the output, in the POSIX manner on either system
// (output_posix.cc, output_win32.cc): a descriptor, and -1 with errno set on
// failure.  On Windows a Win32 error becomes the errno of its POSIX
// counterpart (a pipe without a reader EPIPE, a full disk ENOSPC), so that
// a failure reads as it does on Linux.
namespace output_system {
// The inherited descriptor that `path` names by its name alone, if any:
// "-" standard output; on POSIX /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N; on Windows CON when standard output is the console.
std::optional<int> named_descriptor(const std::string& path);
// Whether `fd` is a console, which takes text as text rather than bytes
// (Windows); false on POSIX, whose terminals take the bytes.
bool is_console(int fd);
// What an output path leads to.
struct Target {
  enum class Kind {
    kMissing,  // nothing yet: a new file
    kRegular,  // a regular file, to be replaced
    kOther,    // a device or a pipe, opened in `fd`
  };
  Kind kind = Kind::kMissing;
  std::string path;  // where the file is or will be: a link followed
  int fd = -1;       // kOther: open for writing, as it was
  // kRegular: what its replacement keeps, where the system has them.
  unsigned mode = 0, owner = 0, group = 0;
};
// What is at `path`; false, with errno set, when it cannot be looked at, a
// regular file there may not be written, or anything else cannot be opened
// for writing.
bool find_target(const std::string& path, Target& target);
// A new file at `path` for writing only (exclusive: never an existing one),
// in binary mode, not inherited by child processes.
int create_new(const std::string& path);
// The new file open as `fd` gets the permission bits and owner of the
// regular file it is to replace, as far as the system allows; the owner
// and group it has afterwards.  Never fails.
struct Owner {
  unsigned owner = 0, group = 0;
};
Owner keep_owner_and_mode(int fd, const Target& target);
// Up to `size` bytes; how many were written.
long write(int fd, const char* data, std::size_t size);
int sync(int fd);
// Hands the `size` bytes written at `offset` to the disk now, without
// waiting for them to get there: only a head start for sync(), which still
// reports any failure.  Never fails; does nothing where the system has no
// such call (can_start_write_back() says whether it has).
void start_write_back(int fd, std::uint64_t offset, std::uint64_t size);
bool can_start_write_back();
// Text for a person (a report, a message), UTF-8 with line feeds, all of
// it; 0 when it was written.  POSIX writes its bytes as they are; Windows
// gives a console UTF-16 and a file or a pipe CR LF line ends.
int write_text(int fd, std::string_view text);
int close(int fd);
// Puts the closed file at `temporary` in the place of `target`.
int replace(const std::string& temporary, const Target& target);
// The directory that holds the file at `path` synced, so that a rename into
// it survives a power cut.  Windows has no such call for a folder: there
// the rename itself is written through (replace).
int sync_directory_of(const std::string& path);
void remove(const std::string& path);  // never fails
// While `armed`, the file at `path` is deleted should an interrupt (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT; on Windows Ctrl-C, Ctrl-Break, the console closed)
// end the program.  One path at a time.
void remove_if_interrupted(const std::string& path, bool armed);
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
