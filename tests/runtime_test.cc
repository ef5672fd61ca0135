// The run-time services: record files, fields, number text, names,
// failures, console and keys.
#include "common/runtime.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/records.h"
#include "tests/posix_scratch_dir.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using test_support::failure_code;
using test_support::ScratchDir;

namespace fsys = std::filesystem;

// The code `operation` fails with (0 for none) when an unprivileged user
// runs it: it runs in a child process that, when the tests run as root,
// first becomes nobody, as setpriv --reuid=65534 --regid=65534
// --clear-groups would make it.
int failure_code_unprivileged(const std::function<void()>& operation) {
  // The result travels back as the child's exit status, which holds 0 to 255, so -1 can stand for
  // a failed fork, a failed wait or a child ended by a signal. Whatever the operation changes in
  // memory stays in the child's copy; only its effects on files reach the parent.
  pid_t child = fork();
  if (child == 0) {
    // The order matters: groups and group id go first, because once the user id is no longer root
    // the process may not change them. Exit status 255 marks a failed switch, so it is not
    // mistaken for a result of the operation.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
         setresuid(65534, 65534, 65534) != 0))
      _exit(255);
    // _exit skips the exit handlers and the flushing of stdio buffers, so the child does not print
    // the parent's buffered test output a second time.
    _exit(failure_code(operation));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------ fields

TEST(Fields, StorePadsOnOppositeSidesAndCutsKeepingTheStart) {
  struct Case {
    bool reversed;
    std::string text;
    std::string stored;  // in a 5-byte field
  } cases[] = {
      {false, "ab", "ab   "},      {true, "ab", "   ab"},
      {false, "", "     "},        {true, " 12", "   12"},
      {false, "abcdefg", "abcde"},  // cut: first characters kept
      {true, "abcdefg", "abcde"},  {false, "abcde", "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = "#######";
    // The view covers characters 1 to 5 of the seven, leaving one '#' on each side to show a store
    // that runs over either end.
    FieldView view(std::span<char>(buffer.data() + 1, 5));
    if (c.reversed)
      store_field_reversed(view, c.text);
    else
      store_field(view, c.text);
    EXPECT_EQ(view.text(), c.stored);
    EXPECT_EQ(buffer.front(), '#');  // neighbours untouched
    EXPECT_EQ(buffer.back(), '#');
  }
}

// ------------------------------------------------------------ numbers

TEST(Numbers, NumberTextAndTextNumber) {
  // A number that is not negative gets a blank where the minus sign would stand, so 12 gives three
  // characters, as -12 would.
  EXPECT_EQ(number_text(0), " 0");
  EXPECT_EQ(number_text(12), " 12");
  EXPECT_EQ(number_text(-3), "-3");
  EXPECT_EQ(number_text(32767), " 32767");

  // Leading blanks are skipped and reading stops at the first character that does not fit, so
  // "12ab" gives 12. A blank after the sign leaves no digits, so "- 5" gives 0, as do empty, blank
  // and NUL-filled fields. A value too large for long long stops at its maximum instead of
  // wrapping.
  struct Case {
    std::string text;
    long long value;
  } cases[] = {
      {"   12", 12},
      {" 12  ", 12},
      {"12ab", 12},
      {"-7", -7},
      {"+7", 7},
      {"", 0},
      {"     ", 0},
      {"abc", 0},
      {"- 5", 0},
      {"007", 7},
      {std::string("\0\0\0\0\0", 5), 0},
      {"99999999999999999999999", 9223372036854775807LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_number(c.text), c.value);
  }
}

// ------------------------------------------------------------ failures

TEST(Failures, ErrnoValuesGiveTheDosErrorCodes) {
  // The mapping is many to one: a full disk, an exceeded quota and a file that is too big all give
  // 61, for instance. The file tests below rely on these codes, such as 57 after an EIO and 70
  // after an EACCES.
  struct Case {
    int err, code;
  } cases[] = {
      {ENOENT, 53}, {EIO, 57},    {ENOSPC, 61},  {EDQUOT, 61},
      {EFBIG, 61},  {EMFILE, 67}, {ENFILE, 67},  {EACCES, 70},
      {EPERM, 70},  {EROFS, 70},  {EISDIR, 75},  {ELOOP, 75},
      {EEXIST, 75}, {EINVAL, 75}, {ENOTDIR, 76}, {ENOMEM, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(error_code_for_errno(c.err), c.code);
  }
}

TEST(Failures, SubroutineRestoresTheCallersBlockUnlessLeftByAFailure) {
  Blocks blocks;
  blocks.enter(880);
  {
    Blocks::Subroutine copy(blocks, 900);
    EXPECT_EQ(blocks.current(), 900);
  }
  EXPECT_EQ(blocks.current(), 880);
  try {
    // Unwinding destroys this object before the handler body runs, so the check in the handler
    // sees what its destructor left. It still finds 940, the block where the failure arose, and
    // not the caller's 880.
    Blocks::Subroutine copy(blocks, 940);
    throw Failure(kDiskFull, "write");
  } catch (const Failure&) {
    EXPECT_EQ(blocks.current(), 940);
  }
}

// ------------------------------------------------------------ record files

class RecordFilesTest : public testing::Test {
 protected:
  // The file system is declared before the RecordFiles that refers to it. Members are built in
  // this order and destroyed in reverse, so the reference stays valid for the whole life of files.
  MemoryFileSystem fs;
  RecordFiles files{fs};
};

TEST_F(RecordFilesTest, OpenCreatesAMissingFileEmptyAndNeverTruncates) {
  files.open_record_file(1, "NEW.ZTF", 4);
  EXPECT_TRUE(fs.exists("NEW.ZTF"));
  EXPECT_EQ(files.file_length(1), 0u);
  files.close_all();

  fs.put("OLD.ZTF", "abcdefgh");
  // The record length of 4 goes with an existing file of 8 bytes; file_length counts bytes, not
  // records, hence 8 and not 2.
  files.open_record_file(2, "OLD.ZTF", 4);
  EXPECT_EQ(files.file_length(2), 8u);
  files.close_all();
  EXPECT_EQ(fs.contents("OLD.ZTF"), "abcdefgh");
  EXPECT_EQ(fs.open_handles(), 0);
}

TEST_F(RecordFilesTest, ReadPastTheEndGivesNulBytesNotThePreviousRecord) {
  fs.put("F", "abcdefghij");  // two records of 4 and a partial one of 2
  files.open_record_file(1, "F", 4);
  // The views are defined once and checked after each get_record, so they must keep showing the
  // file's current record without being defined again.
  auto views = files.define_fields(1, std::array{2, 2});
  files.get_record(1, 2);
  EXPECT_EQ(views[0].text(), "ef");
  EXPECT_EQ(views[1].text(), "gh");
  files.get_record(1, 3);  // the partial record: what exists, then NULs
  EXPECT_EQ(views[0].text(), "ij");
  EXPECT_EQ(views[1].text(), std::string(2, '\0'));
  // Record 2 is loaded again so that the buffer holds "efgh" just before the read past the end.
  // Leftovers would then show up as text where NULs are expected.
  files.get_record(1, 2);
  files.get_record(1, 9);  // wholly past the end
  EXPECT_EQ(views[0].text(), std::string(2, '\0'));
  EXPECT_EQ(views[1].text(), std::string(2, '\0'));
  EXPECT_EQ(fs.contents("F"), "abcdefghij");  // reading never extends
}

TEST_F(RecordFilesTest, CutAtEveryLengthReadsWhatExistsThenNuls) {
  const std::string full = "0123456789AB";
  for (std::size_t length = 0; length <= full.size(); ++length) {
    SCOPED_TRACE(length);
    MemoryFileSystem cut;
    cut.put("F", full.substr(0, length));
    RecordFiles records(cut);
    records.open_record_file(1, "F", 4);
    auto view = records.define_fields(1, std::array{4})[0];
    for (int n = 1; n <= 3; ++n) {
      records.get_record(1, n);
      // Example: with length 6, record 2 starts at min(6, 4) = 4, which gives "45", padded below
      // to "45" and two NULs. With length 3, record 3 would start at 8; the minimum brings that
      // down to 3, an empty rest, where substr would throw for a start beyond the string's end.
      std::string expected = full.substr(0, length).substr(
          std::min<std::size_t>(length, (n - 1) * 4), 4);
      expected.resize(4, '\0');
      EXPECT_EQ(view.text(), expected) << "record " << n;
    }
  }
}

TEST_F(RecordFilesTest, PutPastTheEndExtendsAndReadsSeeTheWrite) {
  files.open_record_file(1, "F", 3);
  auto view = files.define_fields(1, std::array{3})[0];
  store_field(view, "abc");
  files.put_record(1, 1);
  files.get_record(1, 1);  // fills the read window
  store_field(view, "xyz");
  // Record 3 starts at byte (3 - 1) * 3 = 6, so bytes 3 to 5 were never written and must come out
  // as NULs. The read that follows must return this write and not bytes kept from the earlier
  // read.
  files.put_record(1, 3);
  EXPECT_EQ(fs.contents("F"), std::string("abc\0\0\0xyz", 9));
  files.get_record(1, 3);
  EXPECT_EQ(view.text(), "xyz");
  EXPECT_EQ(files.file_length(1), 9u);
}

TEST_F(RecordFilesTest, WriteBehindKeepsWritesUntilSyncOrClose) {
  files.create_record_file(1, "T.TMP", 2);
  files.set_write_behind(1);
  auto view = files.define_fields(1, std::array{2})[0];
  for (int n = 1; n <= 3; ++n) {
    store_field(view, std::to_string(n) + "!");
    files.put_record(1, n);
  }
  // Three records have been put, yet the file is still empty: with write-behind on, they are held
  // in memory.
  EXPECT_EQ(fs.contents("T.TMP"), "");
  EXPECT_EQ(files.file_length(1), 6u);  // length includes what is pending
  store_field(view, "9!");
  files.put_record(1, 1);  // out of sequence: what was pending goes first
  files.close(1);
  // The pending "1!2!3!" reaches the file before the second version of record 1, so "9!" replaces
  // "1!". In the other order the old record would win.
  EXPECT_EQ(fs.contents("T.TMP"), "9!2!3!");
}

TEST_F(RecordFilesTest, BadNumbersGiveTheirErrorCodes) {
  files.open_record_file(1, "F", 4);
  // File numbers 0 and 10 are out of range and give 52, the same code as using number 2, which was
  // not opened. Opening number 1 again while it is open gives 55, and record numbers below 1 give
  // 63.
  EXPECT_EQ(failure_code([&] { files.open_record_file(0, "G", 4); }), 52);
  EXPECT_EQ(failure_code([&] { files.open_record_file(10, "G", 4); }), 52);
  EXPECT_EQ(failure_code([&] { files.get_record(2, 1); }), 52);
  EXPECT_EQ(failure_code([&] { files.open_record_file(1, "G", 4); }), 55);
  EXPECT_EQ(failure_code([&] { files.get_record(1, 0); }), 63);
  EXPECT_EQ(failure_code([&] { files.put_record(1, -1); }), 63);
}

TEST_F(RecordFilesTest, TemporaryFilesAreCreatedOnlyNew) {
  fs.put("REVIEW.TMP", "stale");
  EXPECT_EQ(failure_code([&] { files.create_record_file(1, "REVIEW.TMP", 4); }),
            75);
  EXPECT_EQ(fs.contents("REVIEW.TMP"), "stale");
  // A new file gets its name in upper case, and its mode lets only the owner read and write it.
  files.create_record_file(1, "index.tmp", 4);
  EXPECT_TRUE(fs.exists("INDEX.TMP"));
  EXPECT_EQ(fs.mode("INDEX.TMP"), 0600u);
}

TEST_F(RecordFilesTest, CloseAllClosesEveryFileEvenWhenOneFails) {
  files.open_record_file(1, "A", 4);
  files.open_record_file(2, "B", 4);
  // Calls are counted, so this makes the very next file system call fail, which falls inside
  // close_all. The error must still be reported, as 57, but only after the remaining file has been
  // closed and both numbers are free again.
  fs.fail_call(fs.calls() + 1, EIO);
  EXPECT_EQ(failure_code([&] { files.close_all(); }), 57);
  EXPECT_EQ(fs.open_handles(), 0);
  EXPECT_FALSE(files.is_open(1));
  EXPECT_FALSE(files.is_open(2));
}

// ------------------------------------------------------------ names

TEST(Names, PatternsMatchWithoutRegardToCase) {
  // A question mark stands for exactly one character, so "R?VIEW.*" does not match "RVIEW.ZTF".
  // The dot in a pattern is an ordinary character that must be present, so "*.TMP" does not match
  // "TMP".
  struct Case {
    std::string pattern, name;
    bool matches;
  } cases[] = {
      {"*.TMP", "REVIEW.TMP", true},    {"*.TMP", "review.tmp", true},
      {"*.TMP", "REVIEW.ZTF", false},   {"*.TMP", "TMP", false},
      {"R?VIEW.*", "REVIEW.ZTF", true}, {"R?VIEW.*", "RVIEW.ZTF", false},
      {"*", "anything", true},          {"A*B*C", "AxxBxxC", true},
      {"A*B*C", "AxxBxx", false},       {"REVIEW.ZTF", "Review.Ztf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.name);
    EXPECT_EQ(name_matches(c.pattern, c.name), c.matches);
  }
}

TEST(Names, LookupFindsTheEntryUnderItsOwnCase) {
  MemoryFileSystem fs;
  fs.put("review.ztf", "r");
  // This entry and the next are near misses, one a character short and one with a character in
  // front. The lookup has to compare whole names.
  fs.put("REVIEW.ZT", "other");
  fs.put("XREVIEW.ZTF", "other");
  EXPECT_EQ(resolve_name(fs, "REVIEW.ZTF"), "review.ztf");
  EXPECT_EQ(resolve_name(fs, "index.ztf"), "INDEX.ZTF");  // new: upper case
  EXPECT_FALSE(find_entry(fs, "INDEX.ZTF").has_value());

  RecordFiles files(fs);
  files.open_record_file(5, "REVIEW.ZTF", 1);
  EXPECT_EQ(files.name(5), "review.ztf");
  files.close_all();
  // MemoryFileSystem tells upper from lower case, so this shows that the open used the existing
  // entry and did not create a second one beside it.
  EXPECT_FALSE(fs.exists("REVIEW.ZTF"));
}

TEST(Names, TwoEntriesDifferingOnlyByCaseRefuseAndTouchNothing) {
  MemoryFileSystem fs;
  fs.put("review.ztf", "lower");
  fs.put("REVIEW.ZTF", "upper");
  auto before = fs.snapshot();
  RecordFiles files(fs);
  EXPECT_EQ(failure_code([&] { files.open_record_file(1, "Review.ZTF", 4); }),
            75);
  EXPECT_EQ(failure_code([&] { delete_files(fs, "REVIEW.ZTF"); }), 75);
  {
    Replacement replacement(fs, "test");
    FileSystem::Handle h = fs.open("NEW.TMP", OpenMode::kCreateTemporary);
    replacement.add("NEW.TMP", "REVIEW.ZTF");
    replacement.adopt("NEW.TMP", h);
    EXPECT_EQ(failure_code([&] { replacement.commit(); }), 75);
  }  // and the temporary is gone with it
  EXPECT_EQ(fs.snapshot().size(), before.size());
  EXPECT_EQ(fs.contents("review.ztf"), "lower");
  EXPECT_EQ(fs.contents("REVIEW.ZTF"), "upper");
}

TEST(Names, DeleteTakesANameOrAPatternAndNothingMatchingIsNoFailure) {
  MemoryFileSystem fs;
  fs.put("a.tmp", "");
  fs.put("B.TMP", "");
  fs.put("C.ZTF", "");
  // Neither this call nor the next finds anything to delete. A Failure from them would go uncaught
  // and fail the test.
  delete_files(fs, "NONE.TMP");
  delete_files(fs, "*.XYZ");
  delete_files(fs, "A.TMP");
  EXPECT_FALSE(fs.exists("a.tmp"));
  delete_files(fs, "*.tmp");
  EXPECT_FALSE(fs.exists("B.TMP"));
  EXPECT_TRUE(fs.exists("C.ZTF"));
}

// ------------------------------------------------------------ real files

TEST(PosixFiles, RealErrorsGiveTheirCodes) {
  ScratchDir dir;
  fsys::create_directory(dir.file("REVIEW.ZTF"));  // a directory, not a file
  // The link's target does not exist, so following the link during creation would make that file.
  // The check further down that "elsewhere" is still missing would notice.
  fsys::create_symlink(dir.file("elsewhere"), dir.file("INDEX.TMP"));
  dir.write("plain", "x");
  PosixFileSystem fs(dir.path());
  RecordFiles files(fs);
  EXPECT_EQ(
      failure_code([&] { files.open_record_file(5, "REVIEW.ZTF", 1187); }), 75);
  // A planted link at a temporary name is never followed, and a file there
  // is never opened.
  EXPECT_EQ(failure_code([&] { files.create_record_file(2, "INDEX.TMP", 11); }),
            75);
  EXPECT_FALSE(fsys::exists(dir.file("elsewhere")));
  dir.write("REVIEW.TMP", "stale");
  // The mode is set explicitly because the one a new file gets depends on the umask; the check
  // below can then expect exactly 0644 after the refused creation.
  chmod(dir.file("REVIEW.TMP").c_str(), 0644);
  EXPECT_EQ(failure_code([&] { files.create_record_file(1, "REVIEW.TMP", 4); }),
            75);
  EXPECT_EQ(dir.read("REVIEW.TMP"), "stale");
  struct stat st;
  ASSERT_EQ(stat(dir.file("REVIEW.TMP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(failure_code([&] { fs.remove("MISSING"); }), 53);
  EXPECT_EQ(failure_code([&] { PosixFileSystem none(dir.file("nothing")); }),
            53);
  EXPECT_EQ(failure_code([&] { PosixFileSystem file(dir.file("plain")); }), 76);
  // A name that leads out of the directory is refused with 75, not with the 53 that a missing file
  // gives.
  EXPECT_EQ(failure_code([&] { fs.open("../plain", OpenMode::kReadOnly); }),
            75);

  // Permissions, as a user they apply to (root reads and writes anything).
  chmod(dir.path().c_str(), 0755);
  chmod(dir.file("plain").c_str(), 0666);
  EXPECT_EQ(
      failure_code_unprivileged([&] { files.open_record_file(1, "plain", 1); }),
      0);
  // The open above took place in the child's copy of files, so number 1 is still free here. Within
  // one process the second open would give 55 for a number in use, and the permission error would
  // not be reached.
  chmod(dir.file("plain").c_str(), 0);
  EXPECT_EQ(
      failure_code_unprivileged([&] { files.open_record_file(1, "plain", 1); }),
      70);
}

// The listing kept between the fresh ones holds this program's own changes;
// another program's show from the next fresh listing on: after
// refresh_listing(), and once the lock is taken.
TEST(PosixFiles, EveryListingSeesItsOwnChangesAndAFreshOneAnothersToo) {
  ScratchDir dir;
  dir.write("A.ZTF", "a");
  PosixFileSystem fs(dir.path());
  auto sorted_list = [&] {
    std::vector<std::string> names = fs.list();
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(sorted_list(), Names{"A.ZTF"});
  fs.close(fs.open("B.TMP", OpenMode::kCreateNew));
  fs.close(fs.open("D.ZTF", OpenMode::kData));  // made, being missing
  EXPECT_EQ(sorted_list(), (Names{"A.ZTF", "B.TMP", "D.ZTF"}));
  fs.rename("B.TMP", "A.ZTF");
  fs.remove("D.ZTF");
  EXPECT_EQ(sorted_list(), Names{"A.ZTF"});
  dir.write("C.ZTF", "from another program");
  fs.refresh_listing();
  EXPECT_EQ(sorted_list(), (Names{"A.ZTF", "C.ZTF"}));
  fs.close(fs.open("E.TMP", OpenMode::kCreateTemporary));
  fs.replace("E.TMP", "C.ZTF", "unused");
  dir.write("F.ZTF", "from another program");
  EXPECT_EQ(sorted_list(), (Names{"A.ZTF", "C.ZTF"}));
  ASSERT_EQ(fs.lock_directory([] { return 0600u; }), LockAttempt::kTaken);
  EXPECT_EQ(sorted_list(), (Names{"A.ZTF", "C.ZTF", "F.ZTF", "ZT-TOOLS.LCK"}));
}

TEST(PosixFiles, RecordsRoundTripOnDisk) {
  ScratchDir dir;
  dir.write("DATA", "abcdef");
  PosixFileSystem fs(dir.path());
  RecordFiles files(fs);
  files.open_record_file(1, "data", 3);
  auto view = files.define_fields(1, std::array{3})[0];
  files.get_record(1, 2);
  EXPECT_EQ(view.text(), "def");
  store_field_reversed(view, "7");
  // Record 4 starts at byte 9 while the file ends at 6, so bytes 6 to 8 become NULs on the real
  // disk, just as in the memory file system.
  files.put_record(1, 4);
  files.close_all();
  EXPECT_EQ(dir.read("DATA"), std::string("abcdef\0\0\0  7", 12));
}

// ------------------------------------------------------------ console

// What an 80 x 25 terminal shows after `bytes` made of what StreamConsole
// writes to one: text, the cursor move ESC [ row ; column H, the clear
// ESC [ H ESC [ 2 J, carriage return, line feed (scrolling at the last
// row) and the bell.
std::vector<std::string> terminal_screen(const std::string& bytes) {
  std::vector<std::string> rows(Console::kRows,
                                std::string(Console::kColumns, ' '));
  int row = 1, column = 1;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1b') {
      // For ESC [ 8 ; 27 H, the arguments start two characters after the escape and end before the
      // H, giving "8;27": row 8, column 27. Empty arguments mean the top left corner, and a J
      // clears the rows without moving the cursor.
      std::size_t end = bytes.find_first_of("HJ", i);
      std::string args = bytes.substr(i + 2, end - i - 2);
      if (bytes[end] == 'J') {
        for (std::string& r : rows) r.assign(Console::kColumns, ' ');
      } else if (args.empty()) {
        row = column = 1;
      } else {
        row = std::stoi(args);
        column = std::stoi(args.substr(args.find(';') + 1));
      }
      // Continue from the final letter; the loop's own increment then steps past it, so no part of
      // the sequence is taken for text.
      i = end;
    } else if (c == '\r') {
      column = 1;
    } else if (c == '\n' && row == Console::kRows) {  // scrolls up
      rows.erase(rows.begin());
      rows.emplace_back(Console::kColumns, ' ');
    } else if (c == '\n') {
      ++row;
    } else if (c != '\a') {
      // Rows and columns count from 1 and the strings from 0. There is no wrapping: text beyond
      // column 80 makes at() throw, which fails the test instead of hiding an overlong line.
      rows.at(row - 1).at(column++ - 1) = c;
    }
  }
  return rows;
}

// TERM set to `value` for as long as it lives, then as it was: the console
// positions the cursor only on a terminal whose TERM says it can, and the
// tests run where TERM is unset or dumb too (cron, ssh host make test).
class ScopedTerm {
 public:
  explicit ScopedTerm(const char* value) {
    // The value is copied because setenv may change or free the storage that getenv points to. An
    // empty optional records that TERM was unset, which differs from set but empty, so the
    // destructor can restore either state.
    if (const char* term = std::getenv("TERM")) saved_ = term;
    setenv("TERM", value, 1);
  }
  ~ScopedTerm() {
    if (saved_) {
      setenv("TERM", saved_->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The program tests read the screen off the model; a terminal given the
// same calls must show what the model holds.
TEST(Console, ATerminalShowsWhatTheScreenModelHolds) {
  // Set before the console is built and kept until the test ends, so the value holds whenever the
  // console looks at it.
  ScopedTerm term("vt100");
  // A pseudo-terminal pair: the console writes to the pane as to a real terminal, and the test
  // reads the same bytes from this end. O_NOCTTY keeps it from becoming the controlling terminal
  // of the test process.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  int pane = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(pane, 0);
  struct termios raw;
  tcgetattr(pane, &raw);
  cfmakeraw(&raw);  // the bytes as written, no line-end translation
  tcsetattr(pane, TCSANOW, &raw);

  StreamConsole console(pane);
  ScreenModel model;
  ASSERT_TRUE(console.is_terminal());
  // Both consoles get the same calls through the base class, so a difference between the screens
  // comes from how each carries them out.
  for (Console* c :
       {static_cast<Console*>(&console), static_cast<Console*>(&model)}) {
    c->print_line("before the clear");
    c->clear_screen();
    c->locate(8, 27);
    c->print_line("Vendrake Sort Program");
    c->locate(10, 38);
    c->print_line(" 1 ");
    c->locate(10, 38);
    c->print_line(" 12 ");  // overwrites in place
    c->print_line("on the next line, from its start");
    c->locate(30, 99);  // off the screen: its last cell, and the line end
    c->print_line("");  // scrolls the screen up a row
    c->locate(25, 80);
    c->sound(100, 0);
    c->locate(1, 1);
    c->print_line("home");
  }
  std::string bytes;
  char buffer[4096];
  // The pane is still open, so a blocking read would wait forever once the output is used up.
  // Without blocking, read returns -1 at that point and the loop ends.
  fcntl(terminal, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  close(pane);
  close(terminal);

  std::vector<std::string> shown = terminal_screen(bytes);
  for (int row = 1; row <= Console::kRows; ++row)
    EXPECT_EQ(shown[row - 1], model.row(row)) << "row " << row;
  // The scroll moved the rows up by one: " 12 " was written in row 10 and is now in row 9, and the
  // line after it went from 11 to 10. "home" was written after the scroll and stays in row 1.
  EXPECT_EQ(model.at(9, 38, 4), " 12 ");
  EXPECT_EQ(model.at(10, 1, 17), "on the next line,");
  EXPECT_EQ(model.at(1, 1, 4), "home");
}

TEST(Console, PlainOutputHasNoEscapeSequences) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    StreamConsole console(fds[1]);
    // A pipe is not a terminal, so the clear, the cursor moves and the sound must leave no bytes
    // behind; only the two lines remain.
    EXPECT_FALSE(console.is_terminal());
    console.clear_screen();
    console.locate(8, 27);
    console.print_line("first");
    console.locate(10, 28);
    console.print_line("second");
    console.sound(100, 5);
  }
  close(fds[1]);
  char buffer[256];
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "first\nsecond\n");
}

// ------------------------------------------------------------ keys

TEST(Keys, TerminalBytesDecodeToOneKeyEach) {
  // Built with a count because a plain "\0" literal would convert to an empty string. Special keys
  // come back as two characters, a NUL and a code, which keeps them apart from typed letters.
  const std::string kNul(1, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string key;
    std::size_t used;
  } cases[] = {
      {"letter", "y", "y", 1},
      {"letter then more", "Yes", "Y", 1},
      {"F5", "\x1b[15~", kNul + char(63), 5},
      {"F5 then a letter", "\x1b[15~y", kNul + char(63), 5},
      {"F1 (SS3)", "\x1bOP", kNul + char(59), 3},
      {"F1 (Linux console)", "\x1b[[A", kNul + char(59), 4},
      {"F10", "\x1b[21~", kNul + char(68), 5},
      {"F12", "\x1b[24~", kNul + char(134), 5},
      {"up arrow", "\x1b[A", kNul + char(72), 3},
      {"ctrl-right arrow", "\x1b[1;5C", kNul + char(77), 6},
      {"delete", "\x1b[3~", kNul + char(83), 4},
      {"Alt-x", "\x1bx", kNul + char(45), 2},
      {"unknown sequence", "\x1b[99~", std::string(2, '\0'), 5},
      {"escape alone", "\x1b", "\x1b", 1},
      {"escape escape", "\x1b\x1b[A", "\x1b", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t used = 0;
    // The last argument says that no more input is coming, so a lone escape counts as a key. The
    // used count tells the caller how much to drop: for F5 followed by y it is 5, which leaves the
    // y for the next call. An unknown sequence is consumed whole, so its tail is not read as typed
    // letters.
    EXPECT_EQ(decode_key(c.bytes, used, true), c.key);
    EXPECT_EQ(used, c.used);
  }
}

TEST(Keys, UnfinishedSequenceWaitsForTheRest) {
  for (std::string partial : {"\x1b", "\x1b[", "\x1b[1", "\x1b[15", "\x1bO"}) {
    SCOPED_TRACE(partial.size());
    // Starts at a value the function would not give, so the 0 checked below must have been stored
    // by decode_key itself.
    std::size_t used = 99;
    EXPECT_EQ(decode_key(partial, used, false), "");
    EXPECT_EQ(used, 0u);
    // Once nothing more comes, the bytes are one key and none is left over.
    std::string key = decode_key(partial, used, true);
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(used, partial.size());
  }
}

TEST(Keys, InputThatIsNoTerminalGivesOneByteAKeyThenTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "y\x1b[", 3), 3);
  // With the write end closed, the reader meets the end of input after three bytes instead of
  // waiting for more.
  close(fds[1]);
  TerminalKeyboard keyboard(fds[0]);
  EXPECT_EQ(keyboard.wait_key(), "y");
  // The escape and the bracket come back as separate keys; sequences are put together only for a
  // terminal.
  EXPECT_EQ(keyboard.poll_key(), "\x1b");
  EXPECT_EQ(keyboard.wait_key(), "[");
  EXPECT_EQ(keyboard.wait_key(), "");  // end of input
  EXPECT_EQ(keyboard.wait_key(), "");
  close(fds[0]);
}

// ------------------------------------------------------------ signals

volatile sig_atomic_t g_hangups = 0;

TEST(Signals, HeldOffUntilTheHoldEnds) {
  struct sigaction count {
  }, saved{};
  count.sa_handler = [](int) { g_hangups = g_hangups + 1; };
  sigemptyset(&count.sa_mask);
  // The handler must be in place before the raise below, since the default action of SIGHUP ends
  // the process. The previous action is saved and put back at the end, so other tests are not
  // affected.
  sigaction(SIGHUP, &count, &saved);
  g_hangups = 0;
  {
    SignalHold outer;
    {
      SignalHold inner;  // holds nest
      raise(SIGHUP);
    }
    // The inner hold has ended, but the outer one still stands, so the signal must still be
    // waiting.
    EXPECT_EQ(g_hangups, 0);
  }
  EXPECT_EQ(g_hangups, 1);
  sigaction(SIGHUP, &saved, nullptr);
}

// ------------------------------------------------------------ command line

TEST(CommandLineTest, AcceptsTheDirectoryAndKnownFlagsOnly) {
  // Without an argument the directory is ".", and after "--" a word that starts with a dash is
  // taken as the directory. A second directory, an unknown option and an empty name are refused.
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::string directory;
  } cases[] = {
      {{}, true, "."},
      {{"/data"}, true, "/data"},
      {{"--json", "db"}, true, "db"},
      {{"--", "-odd-name"}, true, "-odd-name"},
      {{"a", "b"}, false, ""},
      {{"--frobnicate"}, false, ""},
      {{"-x"}, false, ""},
      {{""}, false, ""},
  };
  for (const Case& c : cases) {
    // The first entry stands for the program name, as in main. No null pointer closes the array
    // here, so parsing has to go by the count it is given.
    std::vector<const char*> argv = {"zt-test"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string error;
    auto line = parse_command_line(static_cast<int>(argv.size()), argv.data(),
                                   {"--json"}, error);
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    EXPECT_EQ(line.has_value(), c.ok) << error;
    if (line) {
      EXPECT_EQ(line->directory, c.directory);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(CommandLineTest, ValueOptionsTakeTheirValueInEitherFormOnce) {
  // An option with a list accepts only those words, in exactly that case, so "CSV" is refused. The
  // empty list of --output means that any value will do, as long as it is not empty.
  const std::vector<ValueOption> options = {{"--format", {"jsonl", "csv"}},
                                            {"--output", {}}};
  struct Case {
    std::vector<const char*> args;
    const char* format;  // nullptr: not given; the whole line refused when
                         // `error` is set
    const char* output;
    const char* error;
  } cases[] = {
      {{"--format", "csv", "db"}, "csv", nullptr, nullptr},
      {{"--format=jsonl", "--output", "out.csv"}, "jsonl", "out.csv", nullptr},
      // The word after a value option is its value, whatever it looks like.
      {{"--output", "--json", "db"}, nullptr, "--json", nullptr},
      {{"--output=-x"}, nullptr, "-x", nullptr},
      {{"--format", "xml"}, nullptr, nullptr, "invalid value 'xml'"},
      {{"--format=CSV"}, nullptr, nullptr, "(jsonl or csv)"},
      {{"--format"}, nullptr, nullptr, "needs a value"},
      {{"--output="}, nullptr, nullptr, "needs a value"},
      {{"--format=csv", "--format", "csv"}, nullptr, nullptr, "given twice"},
      {{"--json=1"}, nullptr, nullptr, "unknown option '--json=1'"},
      {{"--formats=csv"}, nullptr, nullptr, "unknown option"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"zt-test"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    std::string error;
    auto line = parse_command_line(static_cast<int>(argv.size()), argv.data(),
                                   {"--json"}, options, error);
    // Only part of the message is compared, so its wording around that part may change. A refused
    // line has no values to look at, hence the continue.
    if (c.error) {
      EXPECT_FALSE(line.has_value());
      EXPECT_THAT(error, ::testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(line.has_value()) << error;
    EXPECT_EQ(line->value("--format"),
              c.format ? std::optional<std::string>(c.format) : std::nullopt);
    EXPECT_EQ(line->value("--output"),
              c.output ? std::optional<std::string>(c.output) : std::nullopt);
    // In the case where --json follows --output, the word was used up as the file name, so it must
    // not count as the flag as well.
    EXPECT_FALSE(line->has_flag("--json"));
  }
}

}  // namespace
}  // namespace zt
