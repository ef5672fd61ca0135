// Replacing data files by completed temporaries, as one step that neither a
// failure nor a crash can cut in half, nor another program's change made
// meanwhile slip through; and finishing such a step that an earlier run
// could not.
//
//   Replacement replacement(fs, "zt-sort");
//   replacement.watch(files.snapshot(5));           // each data file read
//   replacement.begin();                            // the lock, required
//   files.create_record_file(1, kReviewTemp, 1187);  // ZTREVIEW.TMP
//   replacement.add(kReviewTemp, "REVIEW.ZTF");      // right after creating
//   ... write ZTREVIEW.TMP ...
//   replacement.adopt(kReviewTemp, files.release(1));
//   ... the same for the others ...
//   for (const std::string& note : replacement.commit()) report(note);
//
// and at the start of every run, once the directory's lock is taken and
// before anything looks at the data:
//
//   Recovery done = recover(fs, "zt-sort");
//
// begin:
//   Before the first temporary is made, the directory's lock is required
//   (directory_lock.h): no replacement is made without it.
// The temporaries have names that only these programs use (kTemporaries,
// records.h): one found without a journal is known for theirs by its name,
// left by a run cut short before its commit point, and deleted by the next
// run once its recovery found no journal.  A temporary under a DOS name
// (REVIEW.TMP...) without a journal is a DOS program's and may hold the only
// copy of a data file: the programs refuse it.  Each temporary is removed
// should the program be interrupted before the commit point (file_system.h).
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
//      The bytes are read again, and compared, unless the system proves
//      that nobody wrote them since they were read
//      (FileSystem::unwritten_since_open): on Linux a write lease granted
//      when the file was opened and still held, which the kernel grants only
//      with no other descriptor of the file open and no writable shared
//      mapping of it, and breaks at the next open(2) or truncate(2) of it by
//      anyone.  A lease is granted only where the user owns the file (or
//      holds CAP_LEASE), leases are enabled (fs.leases-enable) and the file
//      system has them; it proves nothing on a share or through FUSE, whose
//      other clients break no lease here.  So the bytes are still compared
//      for another user's file (a group-shared database), on a share, on
//      FUSE, where no lease could be had (the holders then looked for in
//      /proc), and on Windows.  A file saved anew by rename breaks no lease:
//      its identity, compared by name, catches it.
//   3. The journal is made, with the review file's permission bits and
//      group before anything of it is synced, written and synced, then the
//      directory: the commit point.  From here on the replacement is
//      completed, by this run or by the next (any user who may write the
//      data files, in a group-shared database).
//   4. Each temporary, checked again by its identity, takes its target's
//      place (FileSystem::replace) in the order given; the directory is
//      synced; a program found holding a replaced file is named in a note
//      (what it writes now goes to the old file); the journal is deleted and
//      the directory synced again.  The window left to another program lies
//      between step 2 and the end of step 4: on Linux a program that opens a
//      data file then waits for the lease, and gets the replaced file.
//   The targets are found, and the aside names' being free judged, in a
//   listing read afresh at step 1 (FileSystem::refresh_listing): between the
//   one read once the lock is taken and this one, names are answered from
//   the listing kept.
//
// Why each sync of the directory is there (a file system may keep no order
// between two of them, and a power cut keeps any of the changes since the
// last one):
//   - none before the first temporary: a temporary is known for ours by its
//     name, so no journal need be on the disk to mark it;
//   - after the journal is written and synced (step 3, the commit point):
//     the temporaries' names and the journal on the disk before any rename;
//   - after the renames (step 4): a power cut after the journal's deletion
//     reached the disk must not undo a rename, or the data files would be a
//     mixture with no journal to finish it;
//   - after the journal's deletion: a journal brought back by a power cut
//     after the run said it was done would have the next run compare data
//     files the application may have edited since against what it
//     recorded, and stop, or report a roll-back that never happened.  It
//     could go only if recovery took "every temporary and aside gone" for
//     finished without comparing the targets, which would also take a
//     replacement whose remaining temporaries were deleted by hand for a
//     finished one; it is kept.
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
// temporaries, then the journal if it was made.  After it, when the first
// rename fails for a cause nobody could foresee, the replacement is undone:
// the journal is made torn and synced (from then on a crash leaves what
// recovery discards), the temporaries are removed, then the journal, and
// the failure thrown says so; stage() is kPreparing again.  Once a target is
// replaced, or where that undoing fails, the journal stays: commit tries
// once at once to finish as recover() would, then throws the failure all
// the same; stage() tells which case it was.
//
// The journal (journal.h) is one line per replacement and a checksum of
// them all, which anyone may compute.  A journal is obeyed only when its
// writer could have done by hand everything recovery will do with it
// (journal_refusal(), journal.h, has it in full):
//   - everywhere, it and each temporary it names are regular files of one
//     name, and each line puts one of the programs' own temporaries in
//     place of its own data file (names compared without regard to case),
//     with one of their own aside names; an empty or torn one marks as
//     ours the temporaries under the programs' own names, and the DOS
//     names only where there is none of those (what 1.2.0 left);
//   - in a sticky directory its owner is the superuser, the directory's
//     owner, or the owner of every file recovery would delete, rename or
//     rename over; elsewhere whoever could write it could do all of that;
//   - media without owners and Windows have no sticky directories: the
//     names are all there is to check.
// Any other journal is refused untouched, naming its owner ("ZT-REPL.JNL
// belongs to nobody, who may not replace these files: ..."), and blocks
// every run that would write until it is removed.  Recovery is itself a
// writing run: it runs with the directory's lock taken.  What recover()
// (recovery.h) does with a journal it obeys:
//   - no journal: nothing; the caller then deletes the temporaries of the
//     programs' own names, where this user may, and refuses those of the
//     DOS names (foreign_temporaries(), recovery.h);
//   - an empty or torn journal was never committed: the temporaries it
//     marks (those under the programs' own names; only where there is none,
//     those under the DOS names, as version 1.2.0 named its temporaries and
//     made its journal empty before the first of them), and then the
//     journal are deleted, no data file was touched;
//   - a valid one is finished: a temporary that holds what was recorded
//     takes its target's place; one that is gone while its target holds
//     what was recorded was renamed already.  When no target was replaced yet
//     and a temporary does not hold what was recorded, the commit never
//     reached the disk whole: the temporaries and the journal are deleted.
//     Any other mix cannot come from a crash: recover() throws, touching
//     nothing.  Then the directory is synced and the journal deleted.
// Recovery that has anything to do writes, and requires the directory's
// lock first (a Refusal otherwise, directory_lock.h).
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "common/file_system.h"
#include "common/journal.h"
#include "common/record_files.h"
#include "common/recovery.h"

namespace zt {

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
  // Before the first temporary is made: the directory's lock, required.
  void begin();
  // `temp`, just created (OpenMode::kCreateTemporary), is to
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
  std::optional<FileSystem::Handle> journal_;
  std::optional<FileId> journal_id_;  // once made, until abandoned
  std::size_t replaced_ = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_REPLACEMENT_H_
