// zt-sort: puts the reviews of a database in title order.
//
// REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF run in parallel (record n of each is
// one review).  The program loads the title keys, sorts them (stable, byte
// by byte as unsigned codes) and, when anything is out of order or a title
// is blank, writes the three files anew in that order without the blank
// titles into REVIEW.TMP, INDEX.TMP and TITLE.TMP, and LATEST.TMP, a copy of
// LATEST.ZTF whose first ten entries follow their reviews to their new
// record numbers (left out when none changes).  All of them then replace
// their data files as one step that a crash cannot cut in half
// (replacement.h); a step an earlier run could not finish is finished first
// of all, in block 0.  Files already in order with no blank title are left
// exactly as they are.
//
// Calling sequence:
//
//   Runtime rt{fs, console, keyboard, std::cerr};
//   int status = run_sort(rt);   // opening screen to exit
//
// Error handling: every failure of the run-time is caught by the failure
// path, which records "Error <code> in line <block>" as the one record of
// ZT-SORT.ERR (after removing the run's temporaries, which hold disk
// space), clears the screen, says the same on rt.errors and returns 1.
// What the program will not work on is refused with one line on rt.errors
// and status 1, nothing logged, and every file as it was: data not plainly
// in the 4.00 layout (3.00 data, with a pointer to zt-fix), a data file
// another program has open, one that is write-protected or a link, a
// temporary that is not ours; before anything is written.  A data file
// another program changes or opens while the run works is refused at the
// commit, its temporaries removed first.  No other *.TMP or *.ZTF file is
// ever touched.
#ifndef ZT_SORT_SORT_PROGRAM_H_
#define ZT_SORT_SORT_PROGRAM_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.h"

namespace zt {

struct SortOptions {
  // A partial record at the end of REVIEW.ZTF is dropped instead of refused.
  bool drop_partial = false;
  // Records of INDEX.ZTF or TITLE.ZTF past the last review are dropped
  // instead of refused.
  bool drop_extra = false;
  // Temporaries no journal marks as ours are deleted instead of refused.
  bool delete_temporaries = false;
  // The line that says what the run did is left out (--quiet).
  bool quiet = false;
};

// What a run did, as the program itself saw it.
struct SortOutcome {
  enum class Action {
    kNothing,  // in order with no blank title, or no review at all
    kRewrote,  // wrote the files anew
    kRefused,  // refused the data untouched
    kFailed,   // stopped with an error
  };
  Action action = Action::kNothing;
  int reviews = 0;  // in REVIEW.ZTF
  int kept = 0;     // in the files written anew
  bool out_of_order = false;
  int blank_titles = 0;
  std::uint64_t dropped_bytes = 0;  // of a partial record dropped
  // Records past the last review dropped from INDEX.ZTF and TITLE.ZTF.
  std::uint64_t dropped_index_records = 0;
  std::uint64_t dropped_title_records = 0;
  // A latest entry that was given its review's new record number.
  struct Renumbered {
    int entry = 0;
    long long from = 0;
    int to = 0;
    bool operator==(const Renumbered&) const = default;
  };
  std::vector<Renumbered> renumbered;
  // An empty REVIEW.ZTF (or one holding only a partial record dropped) was
  // deleted.
  bool deleted_review = false;
  // A journal an earlier run left was acted on first: its replacement
  // finished or undone, or, torn, deleted with its temporaries.
  bool recovered = false;
  // The warnings for INDEX.ZTF or TITLE.ZTF shorter than the reviews
  // (short_file_warning), given when the files are written anew.
  std::vector<std::string> short_files;
  // Why it refused, one line each, in the order the run looks: the
  // directory's lock; the journal; temporaries not ours; no database; data
  // files that are links; the layout; records past the last review
  // (INDEX.ZTF, then TITLE.ZTF); data files another program has open; and,
  // once a rewrite is decided, write-protected ones.  What can be seen at
  // one step is said at once.
  std::vector<std::string> refusals;
};

// The line a run that did its job ends with on standard error, after its
// last screen: "36 reviews sorted, 2 without a title dropped", "36 reviews
// already in title order: nothing to do".
std::string summary(const SortOutcome& outcome);

// The whole program, through rt: 0 when done (also when there was nothing
// to do), 1 when it failed or refused the data (a directory that holds no
// database, holds_no_database, included).  Fills in
// `outcome` when given.
int run_sort(Runtime& rt, const SortOptions& options = {},
             SortOutcome* outcome = nullptr);

// What run_sort would do with the directory as it is: the program run over
// a dry-run file system (run_dry), which only reads the directory.
struct SortDryRun {
  DryRun run;
  SortOutcome outcome;
};
SortDryRun dry_run_sort(FileSystem& directory, const SortOptions& options = {});

// Why it would do what it would do: "the keys are out of order, 1 blank
// title to drop", or what it would say when it refused or failed.
std::string reason(const SortDryRun& dry);

// The outcome in a few words: "would rewrite the files keeping 3 reviews
// (the keys are out of order, 1 blank title to drop)".
std::string describe(const SortDryRun& dry);

// The files it would write or delete and the latest entries it would
// renumber, one line each after `indent`.
void print_details(const SortDryRun& dry, std::ostream& out,
                   std::string_view indent);

// The summary that `zt-sort --dry-run` prints.
void print_dry_run(const SortDryRun& dry, std::ostream& out);

extern const ProgramInfo kSortProgram;

}  // namespace zt

#endif  // ZT_SORT_SORT_PROGRAM_H_
