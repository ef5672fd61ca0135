// zt-check: a read-only report on the state of a database directory.
//
// It tells the user, before they run zt-fix or zt-sort, what those programs
// would find: which data files are there (under which name, since names
// match without regard to case), how many whole records each holds and what
// is left over, which record layout the review and index files are in,
// whether the parallel files agree, whether the title keys are in order, and
// where the latest list points.
//
// Calling sequence:
//
//   CheckReport report = examine_database(fs);   // reads, never writes
//   print_report(report, std::cout);             // or print_json
//   return report.status();
//
// or simply run_check(fs, out, json, errors), which does the three steps and
// turns a failure to read into a message and exit status 2.
//
// Nothing here writes, creates, renames or deletes a file: the examination
// uses only FileSystem::list, stat, open(kReadOnly), read_at and close.  In
// particular it never opens a data file through RecordFiles, which would
// create a missing one.  What zt-sort and zt-fix would do is not worked out
// here: they are run over a dry-run file system, which only reads.
#ifndef ZT_CHECK_CHECK_PROGRAM_H_
#define ZT_CHECK_CHECK_PROGRAM_H_

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.h"
#include "fix/fix_program.h"
#include "sort/sort_program.h"

namespace zt {

// One of the four data files as the directory holds it.
struct FileFacts {
  enum class State {
    kMissing,     // no entry of that name in any case
    kPresent,     // a regular file
    kNotRegular,  // a directory or device under that name
    kLink,        // a symbolic link (to `link_target`), never followed
    kAmbiguous,   // two or more entries differ only by case
  };
  std::string_view file;  // the DOS name, "REVIEW.ZTF"
  State state = State::kMissing;
  std::vector<std::string> names;  // the entries found under that name
  std::uint64_t bytes = 0;
  int record_length = 0;      // 4.00 layout
  int old_record_length = 0;  // 3.00 layout; 0 when it is the same
  std::uint64_t links = 1;  // names of a regular file (hard links)
  std::string link_target;

  bool present() const { return state == State::kPresent; }
  std::uint64_t records() const { return bytes / record_length; }
  std::uint64_t partial_bytes() const { return bytes % record_length; }
  std::uint64_t old_records() const { return bytes / old_record_length; }
  std::uint64_t old_partial_bytes() const { return bytes % old_record_length; }
};

enum class Layout {
  kEmpty,     // no review and no index record: either layout
  kCurrent,   // 4.00
  kOld,       // 3.00 and under
  kNotClear,  // the lengths fit neither layout
};
std::string_view layout_name(Layout layout);  // "4.00", "3.00", ...

// What zt-sort would do with the directory as it is: the program itself,
// run dry over the directory.
struct SortForecast {
  enum class Action {
    kNothing,  // in order, no blank title (or no review at all)
    kRewrite,  // would write the files anew, keeping `keeps` reviews
    kRefuse,   // would refuse the data untouched (see `reason`)
    kFail,     // would stop with an error (see `reason`)
  };
  Action action = Action::kNothing;
  std::uint64_t keeps = 0;
  std::string reason;
  SortDryRun dry;  // status, message, files, latest entries renumbered
};

// What zt-fix would do with the directory as it is, answered "y": the
// program itself, run dry over the directory.
struct FixForecast {
  enum class Action {
    kConvert,  // would convert `records` reviews to 4.00
    kNothing,  // would find nothing to convert
    kRefuse,   // would refuse the data untouched (see `reason`)
    kFail,     // would stop with an error (see `reason`)
  };
  Action action = Action::kConvert;
  std::uint64_t records = 0;
  std::string reason;
  FixDryRun dry;  // status, message, files
};

// A program's temporary file left in the directory by an earlier run.
struct Leftover {
  std::string name;  // the entry, as found
  std::uint64_t bytes = 0;
  // Whether it is gone after the next run of each, as run dry.
  bool sort_deletes = false;
  bool fix_deletes = false;
  // Named by a journal of a replacement cut short: the next run uses it.
  bool in_journal = false;
};

// One entry of the latest list.
struct LatestFacts {
  int entry = 0;             // 1 to 10
  bool in_file = false;      // the file reaches this entry
  std::string text;          // the 64-byte text
  std::string number_field;  // the 5-byte record number field
  long long record = 0;      // text_number of the number field
  // The title key of the review the entry points at; nothing when the number
  // is no review's record number.
  std::optional<std::string> title;
};

struct CheckReport {
  // REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF, LATEST.ZTF, in that order.
  std::array<FileFacts, 4> files;
  const FileFacts& review() const { return files[0]; }
  const FileFacts& index() const { return files[1]; }
  const FileFacts& title() const { return files[2]; }
  const FileFacts& latest_file() const { return files[3]; }

  Layout layout = Layout::kEmpty;
  std::string layout_reason;
  // Number of reviews, counted in the layout the data is in (the 3.00 length
  // when it is plainly in 3.00, otherwise the 4.00 length, as zt-sort counts).
  std::uint64_t reviews = 0;

  bool parallel_agree = true;  // review, index, title: same whole records
  std::string parallel_detail;

  // The title keys of reviews 1 to `reviews`, as zt-sort reads them (a key
  // past the end of TITLE.ZTF reads as NUL bytes).
  bool keys_in_order = true;
  std::uint64_t blank_titles = 0;

  // A journal of a replacement cut short, and what the next run of zt-sort
  // or zt-fix does with it (looked at only, never touched).
  RecoveryPlan journal;

  SortForecast sort;
  FixForecast fix;
  std::vector<Leftover> leftovers;
  bool locked = false;  // a zt-sort or zt-fix run holds the directory
  std::vector<LatestFacts> latest;   // entries 1 to 10
  std::uint64_t latest_entries = 0;  // whole entries LATEST.ZTF holds

  // What needs the user's attention; empty when the database is in the 4.00
  // layout, consistent and in order.
  std::vector<std::string> problems;
  int status() const { return problems.empty() ? kExitDone : kExitFailed; }
};

// Examines the directory.  Throws Failure when a directory listing or a file
// cannot be read.
CheckReport examine_database(FileSystem& fs);

// The report as short aligned lines for a person.  Text from the data
// files (code page 437) comes out in the terminal's characters, control
// bytes as \xNN (see for_terminal in cp437.h).
void print_report(const CheckReport& report, std::ostream& out,
                  TerminalCharset charset = TerminalCharset::kAscii);
// The same facts as one JSON object.  Text from the data files is decoded
// from code page 437, every character that is not printable ASCII written
// as \uXXXX, so the output is plain ASCII and valid JSON, and encoding a
// string as code page 437 gives the bytes back.
void print_json(const CheckReport& report, std::ostream& out);

// Examines and reports; returns the exit status: 0 when the database is in
// the 4.00 layout, consistent and in order, 1 when it needs attention, 2
// (with a message on `errors`, nothing on `out`) when it cannot be read.
int run_check(FileSystem& fs, std::ostream& out, bool json,
              std::ostream& errors = std::cerr,
              TerminalCharset charset = TerminalCharset::kAscii);

extern const ProgramInfo kCheckProgram;

}  // namespace zt

#endif  // ZT_CHECK_CHECK_PROGRAM_H_
