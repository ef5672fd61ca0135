// Replacing data files by completed temporaries, as one step that neither a
// failure nor a crash can cut in half, and finishing such a step that an
// earlier run could not.
//
//   Replacement replacement(fs);
//   files.create_record_file(1, "REVIEW.TMP", 1187);
//   replacement.add("REVIEW.TMP", "REVIEW.ZTF");     // right after creating
//   ... write REVIEW.TMP ...
//   replacement.adopt("REVIEW.TMP", files.release(1));
//   ... the same for the others ...
//   for (const std::string& note : replacement.commit()) report(note);
//
// and at the start of every run, before anything looks at the data:
//
//   Recovery done = recover(fs, kTemporaries);
//
// commit:
//   1. Each temporary, through the handle it was written with, takes its
//      target's owner, group and permission bits, is checked to be still
//      the file under its name, and is synced; its length and checksum go
//      into the journal.
//   2. The journal (kJournalFile) is written and synced, then the directory:
//      the commit point.  From here on the replacement is completed, by
//      this run or by the next.
//   3. Each temporary, checked again, is renamed over its target in the
//      order given; the directory is synced once; the journal is deleted.
//
// Error handling: every failure throws Failure.  Before the commit point
// nothing has changed; abandon() (or the destructor) removes the
// temporaries.  After it the journal stays: commit tries once at once to
// finish as recover() would, then throws the failure all the same;
// stage() tells which case it was.
//
// A journal is a small text file: one line per replacement (temporary,
// target, the temporary's length, its checksum) and a last line holding
// the checksum of the lines before it, so that a journal torn by a crash
// is known for one.  What recover() does with it:
//   - no journal: nothing (leftover temporaries are the callers' matter);
//   - a torn journal was never committed: it and the temporaries are
//     deleted, no data file was touched;
//   - a valid one is finished: a temporary that holds what was recorded is
//     renamed over its target; one that is gone while its target holds what
//     was recorded was renamed already.  When no target was replaced yet and
//     a temporary does not hold what was recorded, the commit never reached
//     the disk whole: the temporaries and the journal are deleted.  Any
//     other mix cannot come from a crash: recover() throws, touching
//     nothing.  Then the directory is synced and the journal deleted.
// Recovery is idempotent: a crash while it runs is recovered by the next.
#ifndef ZT_COMMON_REPLACEMENT_H_
#define ZT_COMMON_REPLACEMENT_H_

#include <cstddef>
#include <cstdint>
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

// One line of a journal.
struct JournalEntry {
  std::string temp;    // the temporary's name in the directory
  std::string target;  // the target's name in the directory
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  bool operator==(const JournalEntry&) const = default;
};

std::string journal_text(const std::vector<JournalEntry>& entries);
// The entries, or nothing when the text is not a whole journal.
std::optional<std::vector<JournalEntry>> parse_journal(std::string_view text);

class Replacement {
 public:
  enum class Stage {
    kPreparing,  // not committed: every target is as it was
    kCommitted,  // committed, not finished: the journal is left for the next
                 // run
    kDone,       // every target replaced
  };

  explicit Replacement(FileSystem& fs);
  // Closes the handles; before the commit point removes the temporaries as
  // abandon() does, ignoring failures.
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // `temp`, just created, is to replace the entry `target` refers to (found
  // without regard to case when commit runs; the upper-case name when there
  // is none).  From now until the commit point the temporary is removed
  // should the run fail or be interrupted.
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
  // Commits and finishes, as above.  Returns what the user should be told
  // about owners that could not be kept (one sentence each).
  std::vector<std::string> commit();
  // Before the commit point: removes every temporary that is still the file
  // this run wrote (or, not yet adopted, still under its name) and a journal
  // this run began.  After it: nothing.  Throws the first failure once every
  // one was tried.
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
  };
  File& file(std::string_view temp);
  std::vector<std::string> prepare(std::vector<JournalEntry>& entries);
  void write_journal(const std::vector<JournalEntry>& entries);
  void rename_all(const std::vector<JournalEntry>& entries);
  // Closes every handle; with `report`, throws the first failure after.
  void close_handles(bool report = false);
  void disarm();

  FileSystem& fs_;
  std::vector<File> files_;
  std::vector<std::string> temporaries_;  // for the recovery after a failure
  Stage stage_ = Stage::kPreparing;
  bool journal_begun_ = false;
  std::size_t replaced_ = 0;
};

// What a journal found in the directory means, found by reading only.
struct RecoveryPlan {
  enum class Action {
    kNothing,   // no journal
    kDiscard,   // a torn journal: never committed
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

RecoveryPlan plan_recovery(FileSystem& fs);

struct Recovery {
  RecoveryPlan::Action action = RecoveryPlan::Action::kNothing;
  std::vector<std::string> replaced;  // targets this recovery put in place
};

// Carries out the plan, as above.  `temporaries` are the names a torn or
// rolled-back journal's temporaries may have (a torn journal cannot be read
// for them).  Throws Failure for kStop, with the reason, and for any
// failing call.
Recovery recover(FileSystem& fs, std::span<const std::string_view> temporaries);
// What the user is told about a recovery, as one sentence; empty when there
// is nothing to tell (no journal, or a torn one: the data was never touched).
std::string recovery_note(const Recovery& done);

}  // namespace zt

#endif  // ZT_COMMON_REPLACEMENT_H_
