// zt-check's examination: what a database directory holds, read only.
//
// It finds out what zt-fix and zt-sort would find: which data files are
// there (under which name, since names match without regard to case), how
// many whole records each holds and what is left over, which record layout
// the review and index files are in, whether the parallel files agree,
// whether the title keys are in order, and where the latest list points.
// The text report (text_report.h) and the JSON (json_report.h) only show
// what the examination found.
//
// Calling sequence:
//
//   CheckReport report = examine_database(fs);   // reads, never writes
//   return report.status();
//
// Nothing here writes, creates, renames or deletes a file: the examination
// uses only FileSystem::list, stat, open(kReadOnly), read_at and close.  In
// particular it never opens a data file through RecordFiles, which would
// create a missing one.  What zt-sort and zt-fix would do is not worked out
// here: they are run over a dry-run file system, which only reads.
#ifndef ZT_CHECK_EXAMINE_H_
#define ZT_CHECK_EXAMINE_H_

#include <array>
#include <cstdint>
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
  std::uint64_t links = 1;    // names of a regular file (hard links)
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
  // No journal marks it as the programs' own: they refuse it, untouched,
  // and `advice` says what it may be and what to do.
  bool not_ours = false;
  std::string advice;
};

// One entry of the latest list, read as zt-sort reads it: bytes past the
// end of the file read as NUL bytes, and only a whole entry points at a
// review (zt-sort renumbers whole entries alone, and leaves a partial last
// one as it is).
struct LatestFacts {
  int entry = 0;             // 1 to 10
  bool in_file = false;      // the file reaches this entry
  bool partial = false;      // the file ends inside it
  std::uint64_t bytes = 0;   // of the entry's 69 that the file holds
  std::string text;          // the 64-byte text
  std::string number_field;  // the 5-byte record number field
  // text_number of the number field of a whole entry; 0 for a partial one.
  long long record = 0;
  // The title key of the review the entry points at; nothing when the number
  // is no review's record number, or the entry is partial.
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
  // What the files, the layout, the keys and the latest list above show,
  // when a replacement waits to be finished or undone.
  enum class View {
    kAsTheyAre,           // no replacement waits
    kAsTheJournalLeaves,  // as the next run will leave them
    kCannotTell,          // as they are: see `view_reason`
  };
  View view = View::kAsTheyAre;
  std::string view_reason;

  SortForecast sort;
  FixForecast fix;
  std::vector<Leftover> leftovers;
  // Whether a zt-sort or zt-fix run holds the directory's lock.  While one
  // does, no data file is read (that would break its watch on them), nor
  // are the programs run dry: only what the listing shows is reported.
  LockState lock = LockState::kFree;
  // When the lock is unknown because of the lock file (a FIFO, another
  // user's): why, as FileSystem::lock_trouble() says it.
  std::string lock_trouble;
  bool locked() const { return lock == LockState::kHeld; }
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

// The words the examination's problems and both reports share.

// Whether the programs can work on the file: a regular file, or none.
bool usable(const FileFacts& f);
// Why a file cannot be used.
std::string why_unusable(const FileFacts& f);
// "1 record", "2 records".
std::string plural(std::uint64_t n, std::string_view one,
                   std::string_view many);
// What the next run of either program does with the journal.
std::string journal_line(const RecoveryPlan& plan);
// What a leftover is, and what the next runs do with it.
std::string leftover_line(const Leftover& l);

}  // namespace zt

#endif  // ZT_CHECK_EXAMINE_H_
