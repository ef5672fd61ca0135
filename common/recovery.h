// Finishing or undoing a replacement an earlier run could not complete
// (replacement.h tells the whole sequence), and what stops a data file from
// being replaced.
#ifndef ZT_COMMON_RECOVERY_H_
#define ZT_COMMON_RECOVERY_H_

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/journal.h"

namespace zt {

// What stops a data file from being replaced, as a Refusal thrown:
// another program has it open (`h` is it, open as kData under `name`):
// "REVIEW.ZTF is open in another program (process 4711, dosbox): close it
// and run again", then `more`;
void refuse_if_held(FileSystem& fs, FileSystem::Handle h,
                    const std::string& name, std::string_view more = {});
// or it is write-protected (records.h), in the words of a reader of the
// 4.00 layout (zt-sort) or of the 3.00 one (zt-fix).
void refuse_if_write_protected(FileSystem& fs, const std::string& name,
                               bool reading_current);
// or the system would refuse to rename it, to rename over it or to delete
// it, which it tells beforehand: the medium is read-only; the directory is
// immutable or append-only, or this user may not change its entries; the
// file is immutable, append-only or a mount point (a file or file system
// mounted on it), or it lies in a sticky directory and belongs to another
// user than this one and the directory's owner (unless this one is the
// superuser).  `names` are what the run would replace or delete (an
// entry missing is looked at for the directory alone); the refusal names
// the file, then the cause, and ends in `nothing_done`.  Called before
// anything is written, and by the commit once more just before its commit
// point: so a dry run (DryRunFileSystem) foresees each, and the renames
// after the commit point fail only for what nobody could foresee.  Gives
// the stat of each of `names` it looked at (nothing where one is
// missing), so that the commit need not look at them again at once.
std::vector<std::optional<FileInfo>> refuse_what_stops_replacing(
    FileSystem& fs, std::span<const std::string> names,
    std::string_view nothing_done = "nothing was changed");

// The holders seen, as a message puts them after a file's name:
// " (process 4711, dosbox)", or nothing when none could be seen.
std::string holders_text(const OtherOpens& opens);
// What the user is told of a program found holding a data file just
// replaced: its writes now go to the old file, which has no name.
std::string replaced_while_held(const std::string& name,
                                const OtherOpens& opens);

// Data files open as kData already, by name.
using HeldFiles = std::map<std::string, FileSystem::Handle>;

// What a journal found in the directory means, found by reading only.
struct RecoveryPlan {
  enum class Action {
    kNothing,   // no journal
    kDiscard,   // an empty or torn journal: never committed
    kRollBack,  // committed, but the temporaries never reached the disk whole
    kFinish,    // the renames still to do (maybe none)
    kStop,      // no crash leaves this: files were changed by hand
    // Not obeyed (journal_refusal): its writer could not have done what it
    // asks for.  Every run that would write refuses, untouched, until it is
    // removed; a run that only reads has read nothing it could change.
    kRefuse,
  };
  Action action = Action::kNothing;
  std::string journal;  // its name in the directory
  std::vector<JournalEntry> entries;
  std::vector<std::size_t> to_rename;  // indices into entries, in order
  std::string reason;  // for kStop, kRefuse, kRollBack and kDiscard
};

// `held`, when given, are the targets open as kData by the caller, by name:
// they are read through those handles (a second open of a watched file
// would count as another program's).
RecoveryPlan plan_recovery(FileSystem& fs, const HeldFiles* held = nullptr);

struct Recovery {
  RecoveryPlan::Action action = RecoveryPlan::Action::kNothing;
  std::vector<std::string> replaced;  // targets this recovery put in place
  std::vector<std::string> notes;     // programs holding a replaced file
};

// Carries out the plan, as replacement.h tells (with no journal, nothing:
// the temporaries are then foreign_temporaries() below).  Throws
// Failure for kStop, with the reason, and for any failing call; Refusal
// for kRefuse, with the reason, and when a target is open in another
// program.  `held` are data files the caller holds open as kData already.
Recovery recover(FileSystem& fs, std::string_view program,
                 const HeldFiles* held = nullptr);
// The temporaries that the directory holds although no journal marks them
// as the programs' own: for a run once its recovery has found no journal,
// or finished one.  One of the DOS names (REVIEW.TMP, INDEX.TMP, TITLE.TMP,
// LATEST.TMP) is a DOS program's, cut short, and may hold the only copy of
// a data file: its refusal (records.h), or, with `delete_them` (the user's
// knowing choice), deleted.  One of the programs' own names (kTemporaries)
// was left by a run cut short before its commit point: deleted, where this
// user may delete it by hand; in a sticky directory another user's is
// refused, naming its owner, and so is one that is no regular file.
// Returns the refusals, one line each, with nothing deleted; or deletes
// them all, with the directory's lock required and what would stop a
// deletion refused first (a Refusal), and returns none.
std::vector<std::string> foreign_temporaries(FileSystem& fs, bool delete_them);
// The same refusals, for a look that changes nothing (zt-check).
std::vector<std::string> leftover_refusals(FileSystem& fs);
// Whether the directory holds anything a run of the programs might change:
// a review file, a journal, one of their temporaries.  Where it holds none
// a run changes nothing, and takes no lock, which would leave the lock file
// behind in a directory that is not a database.
bool holds_anything_to_change(FileSystem& fs);

// What the user is told about a recovery, as one sentence; empty when there
// is nothing to tell (no journal, or a torn one: the data was never touched).
std::string recovery_note(const Recovery& done);

}  // namespace zt

#endif  // ZT_COMMON_RECOVERY_H_
