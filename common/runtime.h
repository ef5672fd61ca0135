// Run-time services shared by the database maintenance programs.
//
// The programs reach files, console, keyboard and speaker only through this
// header.  Underneath sit two narrow interfaces: FileSystem (one database
// directory) and Console/Keyboard (the terminal).  Each has a real
// implementation over POSIX and an in-memory twin for tests, so every
// behaviour and every failure can be exercised without a disk or terminal.
//
// Calling sequence of a program:
//
//   Runtime rt{fs, console, keyboard, std::cerr};
//   Blocks blocks;                       // current block number, from 0
//   try {
//     blocks.enter(850);
//     rt.files.open_record_file(5, kReviewFile, kReviewLength);
//     auto views = rt.files.define_fields(5, kReviewWidths);
//     rt.files.get_record(5, 1);  ...
//   } catch (const Failure& f) {
//     report(f.code(), blocks.current());
//   }
//
// Error handling: every failing operation throws Failure, which carries an
// error code numbered as the DOS programs numbered them (ErrorCode below) and
// a detail text naming the operation, the file and the system's reason.
// Nothing is retried.
#ifndef ZT_COMMON_RUNTIME_H_
#define ZT_COMMON_RUNTIME_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

// ---------------------------------------------------------------- failures

enum ErrorCode : int {
  kOverflow = 6,
  kOutOfMemory = 7,
  kSubscriptOutOfRange = 9,
  kBadFileNumber = 52,
  kFileNotFound = 53,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kBadRecordNumber = 63,
  kTooManyFiles = 67,
  kPermissionDenied = 70,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// The error code for a system errno value.
int error_code_for_errno(int err);

class Failure : public std::exception {
 public:
  Failure(int code, std::string detail);
  int code() const { return code_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  int code_;
  std::string detail_;
};

// Throws the Failure for errno value `err` in operation `op` on `name`.
[[noreturn]] void fail_with_errno(int err, std::string_view op,
                                  std::string_view name);

// The block number a program is in.  A block entered as a subroutine gives
// the caller's number back when it returns normally; when it is left by a
// Failure the number stays, so the failure path sees the inner block.
class Blocks {
 public:
  int current() const { return current_; }
  void enter(int block) { current_ = block; }

  class Subroutine {
   public:
    Subroutine(Blocks& blocks, int block);
    ~Subroutine();
    Subroutine(const Subroutine&) = delete;
    Subroutine& operator=(const Subroutine&) = delete;

   private:
    Blocks& blocks_;
    int caller_;
    int exceptions_;
  };

 private:
  int current_ = 0;
};

// ------------------------------------------------------------- file system

struct FileInfo {
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  bool regular = false;
};

enum class OpenMode {
  kReadWriteCreate,  // read and write, created empty if missing, never truncated
  kCreateNew,        // a new file only: exclusive, never through a link
  kReadOnly,         // an existing file, read only
  kReadOnlyNoFollow, // an existing file, read only, never through a link
};

// One directory's files.  Names are plain entry names (no '/'), used exactly
// as given; matching without regard to case is done above this interface.
// Every method throws Failure on error.
class FileSystem {
 public:
  using Handle = int;
  virtual ~FileSystem() = default;

  virtual std::vector<std::string> list() = 0;  // entry names, any order
  virtual std::optional<FileInfo> stat(const std::string& name) = 0;
  virtual Handle open(const std::string& name, OpenMode mode) = 0;
  // Reads up to `size` bytes; fewer only at the end of the file.
  virtual std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                              std::size_t size) = 0;
  virtual void write_at(Handle h, std::uint64_t offset, const char* data,
                        std::size_t size) = 0;
  virtual std::uint64_t size(Handle h) = 0;
  virtual void set_mode(Handle h, unsigned mode) = 0;
  virtual void sync(Handle h) = 0;
  virtual void close(Handle h) = 0;
  virtual void remove(const std::string& name) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void sync_directory() = 0;
};

// The real directory, reached through a descriptor opened once, so that the
// directory cannot change under the program between calls.
class PosixFileSystem : public FileSystem {
 public:
  // Throws Failure when `path` cannot be opened as a directory.
  explicit PosixFileSystem(const std::string& path);
  ~PosixFileSystem() override;

  std::vector<std::string> list() override;
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  std::uint64_t size(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void sync_directory() override;

  // Device and inode of the directory, to tell whether a path lies in it.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  int dir_fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::map<Handle, std::string> names_;  // for error details
};

// A directory in memory, for tests.  Entries are regular files or
// subdirectories (a directory where a file belongs).  A fault hook makes the
// Nth call (counted over every method, from 1) fail with a chosen errno,
// once or for every call from then on.
class MemoryFileSystem : public FileSystem {
 public:
  struct Entry {
    std::string data;
    unsigned mode = 0644;
    bool directory = false;
    bool operator==(const Entry&) const = default;
  };

  // --- set-up and inspection for tests (not counted as calls)
  void put(const std::string& name, std::string data, unsigned mode = 0644);
  void make_directory(const std::string& name);
  bool exists(const std::string& name) const;
  const std::string& contents(const std::string& name) const;
  unsigned mode(const std::string& name) const;
  std::map<std::string, Entry> snapshot() const { return entries_; }
  int open_handles() const { return static_cast<int>(open_.size()); }
  void set_umask_mode(unsigned mode) { new_file_mode_ = mode; }

  // --- fault hook
  void fail_call(long call, int err, bool from_then_on = false);
  void clear_fault() { fail_at_ = 0; }
  long calls() const { return calls_; }
  bool fault_fired() const { return fired_; }
  // What each call was, in order ("open REVIEW.ZTF", "write REVIEW.TMP"...).
  const std::vector<std::string>& log() const { return log_; }

  // --- FileSystem
  std::vector<std::string> list() override;
  std::optional<FileInfo> stat(const std::string& name) override;
  Handle open(const std::string& name, OpenMode mode) override;
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override;
  void write_at(Handle h, std::uint64_t offset, const char* data,
                std::size_t size) override;
  std::uint64_t size(Handle h) override;
  void set_mode(Handle h, unsigned mode) override;
  void sync(Handle h) override;
  void close(Handle h) override;
  void remove(const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void sync_directory() override;

 private:
  struct Open {
    std::string name;
    bool writable;
  };
  void count(std::string_view op, std::string_view name);
  Entry& file_for(Handle h, std::string_view op);

  std::map<std::string, Entry> entries_;
  std::map<Handle, Open> open_;
  Handle next_handle_ = 3;
  unsigned new_file_mode_ = 0644;
  long calls_ = 0;
  long fail_at_ = 0;
  int fail_errno_ = 0;
  bool fail_from_then_on_ = false;
  bool fired_ = false;
  std::vector<std::string> log_;
};

// ----------------------------------------------------- names and patterns
//
// Names are DOS names: matched against the directory's entries without
// regard to case.  A file found under another case is used under its own
// name; a new file gets the upper-case name; two entries that differ only by
// case make the operation fail with error 75.

std::string upper_case(std::string_view name);
// `*` matches any run of characters, `?` any one; case is ignored.
bool name_matches(std::string_view pattern, std::string_view name);
// The entry `name` refers to, or nothing when there is none.
std::optional<std::string> find_entry(FileSystem& fs, std::string_view name);
// The entry `name` refers to, or the upper-case name for a new file.
std::string resolve_name(FileSystem& fs, std::string_view name);
// The length of the regular file `name` refers to, looked at without opening
// it (so nothing is created); 0 when there is none.
std::uint64_t file_length(FileSystem& fs, std::string_view name);
// Deletes the entries matching a name or `*`/`?` pattern; matching nothing is
// not a failure.
void delete_files(FileSystem& fs, std::string_view pattern);
// Puts completed temporary files in place of their targets, as one step.
// First every temporary takes its target's permission bits and is synced;
// only then is each renamed over its target (so a target is never missing
// nor partly written), in the order given, and the directory is synced once.
// A failure before the first rename leaves every target as it was; a failure
// among the renames leaves the first ones replaced, complete, and the rest
// untouched, their temporaries still in place; `renamed`, when given, tells
// how many were renamed.
struct FileReplacement {
  std::string_view temp;
  std::string_view target;
};
void replace_files(FileSystem& fs,
                   std::span<const FileReplacement> replacements,
                   std::size_t* renamed = nullptr);
void replace_file(FileSystem& fs, std::string_view temp,
                  std::string_view target);

// --------------------------------------------------------- record files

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

// Record files under numbers 1 to 9, each with its record buffer.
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
  // Creates `name`, which must not exist, exclusively and never through a
  // link.  For temporary files.
  void create_record_file(int number, std::string_view name,
                          int record_length);
  // Lays field views of the given widths end to end from offset 0.
  std::vector<FieldView> define_fields(int number, std::span<const int> widths);

  // Record n (from 1) into the buffer.  Past the end is no failure: every
  // byte past the end reads as NUL.
  void get_record(int number, std::int64_t n);
  // The buffer into record n; past the end extends the file.
  void put_record(int number, std::int64_t n);
  std::uint64_t file_length(int number);
  int record_length(int number);
  // The name the file has in the directory.
  const std::string& name(int number);

  // Keep writes in memory until the file is synced or closed, for a file
  // written from start to end.  A failed write then shows at sync or close.
  void set_write_behind(int number);
  // Writes out what write-behind holds, without syncing, so that a failed
  // write shows where the caller wants it to.
  void flush(int number);
  void sync(int number);  // flushes and syncs the file to the disk
  void close(int number);
  void close_all();  // flushes and closes every open file
  bool is_open(int number) const;

 private:
  struct File;
  File& file(int number);
  void flush(File& f);

  FileSystem& fs_;
  std::array<std::unique_ptr<File>, kLastNumber + 1> files_;
};

// -------------------------------------------------------------- numbers

// The decimal digits of x after a space (x >= 0) or "-" (x < 0).
std::string number_text(long long x);
// The number at the start of the text: leading spaces skipped, an optional
// sign, digits; 0 without digits.
long long text_number(std::string_view text);

// ------------------------------------------------- console and keyboard

class Console {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;
  virtual ~Console() = default;
  virtual bool is_terminal() const = 0;
  virtual void clear_screen() = 0;
  virtual void locate(int row, int column) = 0;  // 1-based
  // Prints at the cursor, then moves to the start of the next line.
  virtual void print_line(std::string_view text) = 0;
  // A tone of `frequency` Hz for `ticks` ticks of 1/18.2 second.
  virtual void sound(int frequency, int ticks) = 0;
};

// Standard output.  On a terminal the standard escape sequences place the
// text and each update is written at once; otherwise texts come out as plain
// lines in the order printed and tones are silent.
class StreamConsole : public Console {
 public:
  explicit StreamConsole(int fd);
  bool is_terminal() const override { return terminal_; }
  void clear_screen() override;
  void locate(int row, int column) override;
  void print_line(std::string_view text) override;
  void sound(int frequency, int ticks) override;

 private:
  void write_all(std::string_view bytes);
  int fd_;
  bool terminal_;
  std::string pending_;  // a cursor move waiting for the next text
};

// An 80 x 25 screen in memory, for tests.
class ScreenModel : public Console {
 public:
  ScreenModel();
  void set_terminal(bool terminal) { terminal_ = terminal; }
  bool is_terminal() const override { return terminal_; }
  void clear_screen() override;
  void locate(int row, int column) override;
  void print_line(std::string_view text) override;
  void sound(int frequency, int ticks) override;

  // Row `row` (1-based) as 80 characters.
  std::string row(int row) const;
  // The text at row, column (1-based), `length` characters.
  std::string at(int row, int column, int length) const;
  int cursor_row() const { return row_; }
  int clears() const { return clears_; }
  int prints() const { return prints_; }
  // Everything printed, one line a print, in order.
  const std::vector<std::string>& printed() const { return printed_; }
  const std::vector<std::pair<int, int>>& tones() const { return tones_; }

 private:
  std::vector<std::string> cells_;
  int row_ = 1, column_ = 1;
  bool terminal_ = true;
  int clears_ = 0, prints_ = 0;
  std::vector<std::string> printed_;
  std::vector<std::pair<int, int>> tones_;
};

// Keys are texts: one character, or two for a key without a character code
// (NUL and the key's scan code, as the PC keyboard gives them).
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A waiting key, or empty text at once.
  virtual std::string poll_key() = 0;
  // Waits for a key; empty text means the input has ended.
  virtual std::string wait_key() = 0;
};

// Decodes the first key in `bytes` as a terminal sends it.  Returns the key
// and sets `used` to the bytes it took; an escape sequence (ESC [ 1 5 ~ for
// F5, arrows, ESC letter for Alt-letter) is taken whole and becomes one
// two-character key.  `complete` tells whether more bytes may still arrive:
// with false, a lone ESC or an unfinished sequence waits (returns empty).
std::string decode_key(std::string_view bytes, std::size_t& used,
                       bool complete);

// Standard input.  On a terminal it is put in non-canonical, no-echo mode
// only while a key is awaited, and restored afterwards, at exit, and on
// SIGINT, SIGTERM, SIGHUP and Ctrl-Z (re-entered on resume).  Otherwise a key
// is the next byte of input.
class TerminalKeyboard : public Keyboard {
 public:
  explicit TerminalKeyboard(int fd);
  std::string poll_key() override;
  std::string wait_key() override;

 private:
  std::string next_key(bool wait);
  int fd_;
  bool terminal_;
  std::string pending_;
  bool ended_ = false;
};

// Keys given in advance, for tests; ends the input when they run out.
class ScriptedKeyboard : public Keyboard {
 public:
  explicit ScriptedKeyboard(std::vector<std::string> keys = {})
      : keys_(std::move(keys)) {}
  std::string poll_key() override;
  std::string wait_key() override;
  int waits() const { return waits_; }

 private:
  std::vector<std::string> keys_;
  std::size_t next_ = 0;
  int waits_ = 0;
};

// While alive, SIGINT, SIGTERM and SIGHUP are held off (delivered when it
// ends), so that a run of replacements is not cut in the middle.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  std::array<unsigned long, 16> saved_{};
};

// Process-wide set-up for the real programs: SIGXFSZ ignored, so that a
// file-size limit shows as error 61 instead of killing the program.
void prepare_process();

// ---------------------------------------------------------------- runtime

// What a program is given to work with.
struct Runtime {
  Runtime(FileSystem& fs, Console& console, Keyboard& keyboard,
          std::ostream& errors)
      : fs(fs), console(console), keyboard(keyboard), errors(errors), files(fs) {}
  FileSystem& fs;
  Console& console;
  Keyboard& keyboard;
  std::ostream& errors;  // one-line reports for the user (standard error)
  RecordFiles files;
};

// ------------------------------------------------------- command line

// Exit statuses shared by the programs.
enum ExitStatus : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitRefused = 3,
};

// The command line of every program: an optional directory operand,
// `--help`, `--version`, and the program's own flags.
struct CommandLine {
  std::string directory = ".";
  bool help = false;
  bool version = false;
  std::vector<std::string> flags;  // those of `allowed_flags` that were given
  bool has_flag(std::string_view flag) const;
};

// Parses argv[1..]; returns nothing (and says why in `error`) for anything
// else than the forms above.
std::optional<CommandLine> parse_command_line(
    int argc, const char* const* argv,
    const std::vector<std::string>& allowed_flags, std::string& error);

inline constexpr std::string_view kVersion = "1.0.0";

// What a program's main needs to know about the program.
struct ProgramInfo {
  std::string_view name;   // "zt-sort"
  std::string_view usage;  // "[DIR]": what follows the name in the usage line
  std::string_view help;   // the rest of --help: what it does, exit statuses
  std::vector<std::string> flags;  // its own flags, besides --help/--version
};

// The body of a real program, given the opened directory and the run-time
// over it, standard output and standard input.
using ProgramBody = std::function<int(Runtime&, const CommandLine&)>;

// Handles the command line (--help, --version, bad usage: usage on standard
// error and status 2, touching nothing), opens the directory (a directory
// that cannot be opened: a message and status 2), prepares the process and
// runs the body.
int program_main(int argc, const char* const* argv, const ProgramInfo& info,
                 const ProgramBody& body);

}  // namespace zt

#endif  // ZT_COMMON_RUNTIME_H_
