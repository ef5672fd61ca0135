// zt-fix: converts the review and index files of a database once from the
// 3.00 record layout to 4.00.
//
// Calling sequence: build a Runtime over the database directory, fill in
// FixOptions, call run_fix.  Everything the program does goes through the
// Runtime: the introduction screen and its key wait, the record-by-record
// conversion into REVIEW.TMP and INDEX.TMP, the safe replacement of
// REVIEW.ZTF and INDEX.ZTF, and the deletion of its own program file.
//
// Before the introduction asks, the run looks (FixOptions::look_first):
// itself over a dry-run file system, no record converted.  What it refuses
// there is said at once, one line each, with status 1 and no screen; what
// it would change first (a journal to settle, temporaries to delete) and
// its failures wait for the key.  After the key everything is looked at
// again.
//
// Error handling: a Failure anywhere after the start shows the failure screen
// ("Error 53 has occured in line 1 "), lets the directory's lock go, waits
// for a key (none when the prompt was answered beforehand) and gives status
// 1.  What was done is said in one line at the end (summary), unless quiet.
// Both data files are replaced as one step that neither a failure nor a
// crash can cut in half (replacement.h): a failure leaves them as they were
// (and the temporaries removed) or both converted, or a journal with which
// the next run of either program finishes the conversion, as every run does
// first after the key.
#ifndef ZT_FIX_FIX_PROGRAM_H_
#define ZT_FIX_FIX_PROGRAM_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.h"

namespace zt {

struct FixOptions {
  // The program's own file name when it lies in the data directory (deleted
  // at the end, as the DOS program deleted itself); empty otherwise.
  std::string own_file;
  // The prompt taken as answered "y", no key read (--yes, and dry runs).
  bool assume_yes = false;
  // A partial record at the end of REVIEW.ZTF is dropped instead of refused.
  bool drop_partial = false;
  // Records of INDEX.ZTF past the last review are dropped instead of
  // refused (never a 4.00 index).
  bool drop_extra = false;
  // Temporaries no journal marks as ours are deleted instead of refused.
  bool delete_temporaries = false;
  // The line that says what the run did is left out (--quiet).
  bool quiet = false;
  // Before the introduction asks, the run looks whether it would refuse:
  // the same run over a dry-run file system, which only reads, up to the
  // end of its commit with no record converted.  What it refuses is said
  // then, the prompt never shown; everything is looked at again after the
  // key.  Off for the dry runs themselves.
  bool look_first = true;
  // That look itself: no record is converted, no data file watched.
  bool look_only = false;
};

// What a run did, as the program itself saw it.
struct FixOutcome {
  enum class Action {
    kConverted,        // the files are in the 4.00 layout now
    kNothing,          // nothing to convert
    kRefusedAtPrompt,  // the user did not answer "y"
    kRefused,          // refused the data untouched
    kFailed,           // stopped with an error
  };
  Action action = Action::kNothing;
  std::uint64_t records = 0;  // converted
  bool deleted_itself = false;
  std::string own_file;         // the program file deleted
  bool review_missing = false;  // no REVIEW.ZTF beside the other files
  // A journal an earlier run left was acted on first: its replacement
  // finished or undone, or, torn, deleted with its temporaries.
  bool recovered = false;
  std::uint64_t dropped_bytes = 0;          // of a partial record dropped
  std::uint64_t dropped_index_records = 0;  // past the last review
  // The warning for an INDEX.ZTF shorter than the reviews
  // (short_file_warning), given once the files are converted.
  std::vector<std::string> short_files;
  // Why it refused, one line each, in the order the run looks: the
  // directory's lock; the journal; temporaries not ours; no database; data
  // files that are links; the layout; index records past the last review;
  // data files write-protected or open in another program (REVIEW.ZTF,
  // then INDEX.ZTF); at the commit, what stops the replacement.  What can
  // be seen at one step is said at once.
  std::vector<std::string> refusals;
};

// The line a run ends with on standard error, after its screens, when it
// converted or found nothing to convert, or stopped at the prompt: "40
// reviews converted to the 4.00 layout".
std::string summary(const FixOutcome& outcome);

// Runs the whole program and returns its exit status: kExitDone (0) when
// converted, or when there is nothing to convert; kExitFailed (1) after the
// failure screen (and its key, unless the prompt was answered beforehand),
// or when the data is refused, already in the 4.00 layout say, which is
// said before the introduction asks; kExitRefused (3) when the user did
// not answer "y" or "Y".  Fills in `outcome` when given.
int run_fix(Runtime& rt, const FixOptions& options,
            FixOutcome* outcome = nullptr);

// What run_fix would do with the directory as it is, answered "y": the
// program run over a dry-run file system (run_dry), which only reads the
// directory.
struct FixDryRun {
  DryRun run;
  FixOutcome outcome;
};
FixDryRun dry_run_fix(FileSystem& directory, const FixOptions& options = {});

// What it would say when it refused or failed; empty when it would convert.
std::string reason(const FixDryRun& dry);

// The outcome in a few words: "would convert 4 reviews to the 4.00 layout".
std::string describe(const FixDryRun& dry);

// The files it would write or delete, one line each after `indent`.
void print_details(const FixDryRun& dry, std::ostream& out,
                   std::string_view indent);

// The summary that `zt-fix --dry-run` prints.
void print_dry_run(const FixDryRun& dry, std::ostream& out);

extern const ProgramInfo kFixProgram;

}  // namespace zt

#endif  // ZT_FIX_FIX_PROGRAM_H_
