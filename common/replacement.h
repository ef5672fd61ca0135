// Replacing data files by completed temporaries, as one step that neither a
// failure nor a crash can cut in half, nor another program's change made
// meanwhile slip through; and finishing such a step that an earlier run
// could not.
//
//   Replacement replacement(fs, "zt-sort");
//   replacement.watch(files.snapshot(5));           // each data file read
//   replacement.begin();                            // before any temporary
//   files.create_record_file(1, "REVIEW.TMP", 1187);
//   replacement.add("REVIEW.TMP", "REVIEW.ZTF");    // right after creating
//   ... write REVIEW.TMP ...
//   replacement.adopt("REVIEW.TMP", files.release(1));
//   ... the same for the others ...
//   for (const std::string& note : replacement.commit()) report(note);
//
// and at the start of every run, once the directory's lock is taken and
// before anything looks at the data:
//
//   Recovery done = recover(fs, kTemporaries, "zt-sort");
//
// begin:
//   The journal (kJournalFile) is created, empty, and the directory synced,
//   before the first temporary is: a temporary beside a journal, even an
//   empty or torn one, is this program's; any other is not, and no run
//   deletes it (the programs refuse it).  The journal is removed should the
//   program be interrupted, after the temporaries (file_system.h).
// commit:
//   1. Each temporary takes its target's owner, group and permission bits
//      where they differ from its own (on media without owners, such as FAT,
//      they never do), is synced, is checked to be still the file under its
//      name, and is closed: a share's client may not rename an open file.
//      Its identity, length and checksum are kept.
//   2. Each data file watched is checked as late as can be: no other
//      program has it open or has opened it since it was read (a lease
//      broken, a holder seen), and it is still the same file with the same
//      length, modification time and bytes.  Otherwise the temporaries and
//      the journal are removed and a Refusal thrown: nothing was changed.
//   3. The journal is written and synced, then the directory: the commit
//      point.  From here on the replacement is completed, by this run or by
//      the next.
//   4. Each temporary, checked again by its identity, takes its target's
//      place (FileSystem::replace) in the order given; the directory is
//      synced; a program found holding a replaced file is named in a note
//      (what it writes now goes to the old file); the journal is deleted and
//      the directory synced again.  The window left to another program lies
//      between step 2 and the end of step 4: on Linux a program that opens a
//      data file then waits for the lease, and gets the replaced file.
//
// On Windows a file that is open cannot be renamed over without POSIX
// semantics, which not every system has (nor Wine): the data files are
// held open with DELETE access and without sharing for writers or for
// openers that do not share deletion, so that no such holder can come in;
// each target is renamed aside (to aside_name(i)) through that handle, the
// temporary renamed into the free name, and the old file deleted as the
// handle closes.  A crash between leaves the target missing and its old
// file aside, which recovery puts back when it undoes the replacement, and
// deletes when it finishes it.
//
// What would stop a rename or a deletion and can be seen beforehand (a
// read-only medium, an immutable file, a mount point:
// refuse_what_stops_replacing) is refused before anything is written, and
// looked at again in step 1.
//
// Error handling: every failure throws Failure.  Before the commit point
// nothing has changed; abandon() (or the destructor) removes the
// temporaries, then the journal.  After it, when the first rename fails
// for a cause nobody could foresee, the replacement is undone: the journal
// is made torn and synced (from then on a crash leaves what recovery
// discards), the temporaries are removed, then the journal, and the
// failure thrown says so; stage() is kPreparing again.  Once a target is
// replaced, or where that undoing fails, the journal stays: commit tries
// once at once to finish as recover() would, then throws the failure all
// the same; stage() tells which case it was.
//
// A journal is a small text file: one line per replacement (temporary,
// target, the temporary's length, its checksum) and a last line holding
// the checksum of the lines before it, so that a journal torn by a crash
// is known for one.  What recover() does with it:
//   - no journal: nothing (the temporaries the caller names are then not
//     this program's: the caller refuses them);
//   - an empty or torn journal was never committed: the temporaries and
//     then the journal are deleted, no data file was touched;
//   - a valid one is finished: a temporary that holds what was recorded
//     takes its target's place; one that is gone while its target holds
//     what was recorded was renamed already.  When no target was replaced yet
//     and a temporary does not hold what was recorded, the commit never
//     reached the disk whole: the temporaries and the journal are deleted.
//     Any other mix cannot come from a crash: recover() throws, touching
//     nothing.  Then the directory is synced and the journal deleted.
// Recovery acts only on what is durable: it may be reading a journal a
// killed run left in the page cache alone, so before its first rename or
// deletion it syncs the journal, each temporary it will rename, and the
// directory.  Before it renames over a data file it checks, as the commit
// does, that no other program has the file open, and before its first
// rename or deletion that nothing would stop one
// (refuse_what_stops_replacing): a Refusal otherwise, nothing changed.
// Recovery is idempotent: a crash while it runs is recovered by the next.
#ifndef ZT_COMMON_REPLACEMENT_H_
#define ZT_COMMON_REPLACEMENT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "common/file_system.h"
#include "common/record_files.h"

namespace zt {

inline constexpr std::string_view kJournalFile = "ZT-REPL.JNL";

// Where the file under the target of journal entry `i` (from 0) is put
// aside while the temporary takes its place, on systems that need that,
// unless the entry names another.
std::string aside_name(std::size_t i);

// One line of a journal.
struct JournalEntry {
  std::string temp;    // the temporary's name in the directory
  std::string target;  // the target's name in the directory
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  // Where the target is put aside, when not at aside_name(i): that name was
  // still taken (an earlier run's old file, held by a reader that shares
  // its deletion, goes only once the reader closes it).  Written as a fifth
  // field of its line only then, so that journals stay as they were.
  std::string aside;
  bool operator==(const JournalEntry&) const = default;
};
// Where entry `i` of `entries` puts its target aside.
std::string aside_of(const std::vector<JournalEntry>& entries, std::size_t i);

std::string journal_text(const std::vector<JournalEntry>& entries);
// The entries, or nothing when the text is not a whole journal.
std::optional<std::vector<JournalEntry>> parse_journal(std::string_view text);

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
// after the commit point fail only for what nobody could foresee.
void refuse_what_stops_replacing(
    FileSystem& fs, std::span<const std::string> names,
    std::string_view nothing_done = "nothing was changed");

class Replacement {
 public:
  enum class Stage {
    kPreparing,  // not committed: every target is as it was
    kCommitted,  // committed, not finished: the journal is left for the next
                 // run
    kDone,       // every target replaced
  };

  // `program` names the program in what the user is told.
  Replacement(FileSystem& fs, std::string_view program);
  // Closes the handles; before the commit point removes the temporaries as
  // abandon() does, ignoring failures.
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // A data file the run read, open as kData for the rest of the run: the
  // commit checks that it is still what was read, held by no other
  // program.  Every data file the run relies on is watched, replaced or not.
  void watch(const DataSnapshot& data);
  // The journal, created and on the disk before the first temporary is.
  void begin();
  // `temp`, just created (OpenMode::kCreateTemporary, after begin), is to
  // replace the entry `target` refers to (found without regard to case when
  // commit runs; the upper-case name when there is none).
  void add(std::string_view temp, std::string_view target);
  // The handle `temp` was written through; the replacement closes it.
  // `written`, when the writer kept it, is what the file holds; otherwise
  // commit reads the file to learn it.
  void adopt(std::string_view temp, FileSystem::Handle handle,
             std::optional<FileDigest> written = std::nullopt);
  // A temporary that RecordFiles wrote and released, with what it holds
  // when RecordFiles kept that.
  void adopt(std::string_view temp, const ReleasedFile& file) {
    adopt(temp, file.handle, file.digest);
  }
  // Commits and finishes, as above.  Returns what the user should be told:
  // owners that could not be kept, programs found holding a replaced file
  // (one sentence each).  Throws Refusal when a watched data file changed
  // or was opened elsewhere, Failure on any failing call.
  std::vector<std::string> commit();
  // Before the commit point: removes every temporary that is still the file
  // this run wrote (or, not yet adopted, still under its name), then the
  // journal this run began.  After it: nothing.  Throws the first failure
  // once every one was tried.
  void abandon();

  Stage stage() const { return stage_; }
  // How many targets are replaced so far.
  std::size_t replaced() const { return replaced_; }

 private:
  struct File {
    std::string temp;
    std::string target;  // as given; resolved at commit
    std::optional<FileSystem::Handle> handle;
    std::optional<FileDigest> written;
    std::optional<FileId> id;  // once closed, what it is
  };
  File& file(std::string_view temp);
  std::vector<std::string> prepare(std::vector<JournalEntry>& entries);
  void check_watched();
  void write_journal(const std::vector<JournalEntry>& entries);
  std::vector<std::string> rename_all(const std::vector<JournalEntry>& entries);
  // After the commit point, with no target replaced yet: back to the old
  // files, as the journal torn first tells a crash.  Whether it was done.
  bool roll_back(const std::vector<JournalEntry>& entries);
  bool still_ours(const File& f);
  // Closes every handle; with `report`, throws the first failure after.
  void close_handles(bool report = false);
  void close_journal();
  void disarm();

  FileSystem& fs_;
  std::string program_;
  std::vector<File> files_;
  std::vector<DataSnapshot> watched_;
  std::vector<std::string> temporaries_;  // for the recovery after a failure
  Stage stage_ = Stage::kPreparing;
  bool journal_begun_ = false;
  std::optional<FileSystem::Handle> journal_;
  std::size_t replaced_ = 0;
};

// What a journal found in the directory means, found by reading only.
struct RecoveryPlan {
  enum class Action {
    kNothing,   // no journal
    kDiscard,   // an empty or torn journal: never committed
    kRollBack,  // committed, but the temporaries never reached the disk whole
    kFinish,    // the renames still to do (maybe none)
    kStop,      // no crash leaves this: files were changed by hand
  };
  Action action = Action::kNothing;
  std::string journal;  // its name in the directory
  std::vector<JournalEntry> entries;
  std::vector<std::size_t> to_rename;  // indices into entries, in order
  std::string reason;                  // for kStop, kRollBack and kDiscard
};

// `held`, when given, are the targets open as kData by the caller, by name:
// they are read through those handles (a second open of a watched file
// would count as another program's).
RecoveryPlan plan_recovery(
    FileSystem& fs,
    const std::map<std::string, FileSystem::Handle>* held = nullptr);

struct Recovery {
  RecoveryPlan::Action action = RecoveryPlan::Action::kNothing;
  std::vector<std::string> replaced;  // targets this recovery put in place
  std::vector<std::string> notes;     // programs holding a replaced file
};

// Carries out the plan, as above.  `temporaries` are the names a torn or
// rolled-back journal's temporaries may have (a torn journal cannot be read
// for them).  Throws Failure for kStop, with the reason, and for any
// failing call; Refusal when a target is open in another program.
// `held` are data files the caller holds open as kData already.
Recovery recover(
    FileSystem& fs, std::span<const std::string_view> temporaries,
    std::string_view program,
    const std::map<std::string, FileSystem::Handle>* held = nullptr);
// Whether the directory holds anything a run of the programs might change:
// a review file, a journal, one of their temporaries.  Where it holds none
// a run changes nothing, and takes no lock, which would leave the lock file
// behind in a directory that is not a database.
bool holds_anything_to_change(FileSystem& fs);

// What the user is told about a recovery, as one sentence; empty when there
// is nothing to tell (no journal, or a torn one: the data was never touched).
std::string recovery_note(const Recovery& done);

}  // namespace zt

#endif  // ZT_COMMON_REPLACEMENT_H_
