// zt-check's examination: what a database directory holds, read only.
//
// It finds out what zt-fix and zt-sort would find: which data files are
// there (under which name, since names match without regard to case), how
// many whole records each holds and what is left over, which record layout
// the review and index files are in, whether the parallel files agree,
// whether the title keys are in order, and where the latest list points.
// It yields facts only: the text report (text_report.h) and the JSON
// (json_report.h) show them, in the words of report_words.h.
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
    // A regular file, INDEX.ZTF or TITLE.ZTF, that holds fewer whole
    // records than the reviews: the programs write the `missing_records`
    // as NUL bytes.
    kShort,
    // A regular file, INDEX.ZTF or TITLE.ZTF, some of whose records hold
    // only NUL bytes (`made_up_records`, the first `first_made_up`): what
    // a run over a short file leaves in place of the records it lacked.
    kMadeUp,
  };
  std::string_view file;  // the DOS name, "REVIEW.ZTF"
  State state = State::kMissing;
  std::vector<std::string> names;  // the entries found under that name
  std::uint64_t bytes = 0;
  int record_length = 0;      // 4.00 layout
  int old_record_length = 0;  // 3.00 layout; 0 when it is the same
  std::uint64_t links = 1;    // names of a regular file (hard links)
  std::string link_target;
  std::uint64_t missing_records = 0;  // short: records the reviews lack
  std::uint64_t made_up_records = 0;  // whole records of NUL bytes alone
  std::uint64_t first_made_up = 0;    // the first of them, from 1

  // A regular file under the name, whatever it holds.
  bool present() const {
    return state == State::kPresent || state == State::kShort ||
           state == State::kMadeUp;
  }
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

// The whole records of a file and the bytes past them, counted in the
// layout the data is in (the 3.00 length for a 3.00 database's review and
// index files).
std::uint64_t records_in(const FileFacts& f, Layout layout);
std::uint64_t partial_in(const FileFacts& f, Layout layout);

// What zt-sort would do with the directory as it is: the program itself,
// run dry over the directory.
struct SortForecast {
  enum class Action {
    kNothing,  // in order, no blank title (or no review at all)
    kRewrite,  // would write the files anew, keeping `keeps` reviews
    // would finish or undo the replacement a journal records, and then
    // find nothing to do (the files it writes are the journal's)
    kRecover,
    kRefuse,  // would refuse the data untouched (see `reason`)
    kFail,    // would stop with an error (see `reason`)
  };
  Action action = Action::kNothing;
  // The reviews REVIEW.ZTF holds after the run, whatever it does: those
  // kept by a rewrite, all of them otherwise.
  std::uint64_t keeps = 0;
  std::string reason;
  // What it would refuse, one line each, in the program's order.
  std::vector<std::string> refusals;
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
  // What it would refuse, one line each, in the program's order.
  std::vector<std::string> refusals;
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

// Something that needs the user's attention, as a fact: what it is about,
// and which file (0 to 3, REVIEW.ZTF first) or leftover it concerns.  The
// kinds are in the order the report lists them.
struct Problem {
  enum class Kind {
    kAtWork,          // a run holds the lock: nothing more was looked at
    kJournal,         // a replacement waits to be finished, undone or settled
    kNoDatabase,      // none of the four files: nothing more to say
    kUnusable,        // `index`: a file that cannot be used
    kOldLayout,       // 3.00 data: zt-fix converts it
    kLayoutNotClear,  // the lengths fit neither layout
    kHardLinks,       // `index`: a file with other names
    kLeftover,        // `index`: a temporary no journal names
    kParallel,        // the parallel files disagree
    kShort,           // `index`: INDEX.ZTF or TITLE.ZTF short
    kMadeUp,          // `index`: records of NUL bytes alone
    kSortRewrites,    // zt-sort would rewrite the files
    kSortFails,       // zt-sort would fail
    kSortRefuses,     // `index`: zt-sort's refusal, for another reason
  };
  Kind kind;
  std::size_t index = 0;
  bool operator==(const Problem&) const = default;
};

struct CheckReport {
  // REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF, LATEST.ZTF, in that order.
  std::array<FileFacts, 4> files;
  const FileFacts& review() const { return files[0]; }
  const FileFacts& index() const { return files[1]; }
  const FileFacts& title() const { return files[2]; }
  const FileFacts& latest_file() const { return files[3]; }
  // None of the four is there (holds_no_database): the programs refuse the
  // directory.
  bool no_database = false;

  Layout layout = Layout::kEmpty;
  // Number of reviews, counted in the layout the data is in (the 3.00 length
  // when it is plainly in 3.00, otherwise the 4.00 length, as zt-sort counts).
  std::uint64_t reviews = 0;

  bool parallel_agree = true;  // review, index, title: same whole records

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
  std::vector<Problem> problems;
  int status() const { return problems.empty() ? kExitDone : kExitFailed; }
};

// Examines the directory.  Throws Failure when a directory listing or a file
// cannot be read.
CheckReport examine_database(FileSystem& fs);

// Whether the programs can work on the file: a regular file, or none.
bool usable(const FileFacts& f);

}  // namespace zt

#endif  // ZT_CHECK_EXAMINE_H_
