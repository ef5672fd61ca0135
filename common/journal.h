// The journal of a replacement: what it records, how it is written down and
// read back, and when it is obeyed (replacement.h tells the whole
// sequence).
//
// A journal is a small text file: one line per replacement (temporary,
// target, the temporary's length, its checksum, and, only when it is not
// the usual one, the name its target is put aside under) and a last line
// holding the checksum of the lines before it, so that a journal torn by a
// crash is known for one.  The checksum is no defence against a journal
// made on purpose: anyone may compute it.
#ifndef ZT_COMMON_JOURNAL_H_
#define ZT_COMMON_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "common/file_system.h"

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

// The journal found in the directory, read but not yet judged.
struct FoundJournal {
  std::string name;  // its entry in the directory
  FileInfo info;
  // Its entries when it is a whole journal; nothing when it is empty, torn
  // or no regular file.
  std::optional<std::vector<JournalEntry>> entries;
  std::vector<std::string> listing;  // the directory's entries, as found
};
// The journal, found in `listing` (one listing of the directory), or
// nothing when the directory holds none.
std::optional<FoundJournal> find_journal(FileSystem& fs,
                                         std::vector<std::string> listing);

// The names a journal line may hold, compared without regard to case: one
// of the programs' temporaries, under either set of names (records.h),
// paired with its own data file, and one of their aside names.
bool own_temporary(std::string_view name);
bool own_aside(std::string_view name);

// The temporaries among `listing` that an empty or torn journal marks as
// ours, since it cannot be read for them: those under the programs' own
// names; only where there is none, those under the DOS names, which is what
// version 1.2.0 left (an empty journal made before its REVIEW.TMP).  So a
// journal of this version torn by a crash never marks an INDEX.TMP the DOS
// application made meanwhile.
std::vector<std::string> temporaries_marked_by_torn_journal(
    const std::vector<std::string>& listing);

// Why the journal found must not be obeyed, as the refusal the user is
// told, or nothing when it may.  A journal is obeyed only when its writer
// could have done by hand everything that recovery will do with it:
//   - everywhere, the journal and each temporary it names are regular
//     files of one name (no hard links); each line pairs one of the
//     programs' own temporaries with its data file, with one of their own
//     aside names, each name once; and an empty or torn journal finds
//     only regular files of one name under the temporaries it marks as
//     ours (temporaries_marked_by_torn_journal);
//   - in a sticky directory, the one place where "may create a file here"
//     and "may delete or rename another's file" part, the journal's owner
//     is the superuser (user 0), the directory's owner, or the owner of
//     every file that recovery would delete, rename or rename over: each
//     temporary, each aside, each target that is there.  Elsewhere whoever
//     could write the journal could already do all of that.
// On media without owners (FAT, exFAT, most shares) and on Windows no
// directory is sticky, and the names are all there is to check.  That
// leaves one case open on Windows: a folder whose access list lets a user
// create files but not delete another's.  There such a user can still
// plant the programs' temporaries and a journal naming them, which the
// data's owner's next run puts in place of the data files: keep a database
// in a folder where nobody else may create files.
// Such a journal is refused untouched, naming its owner: "ZT-REPL.JNL
// belongs to nobody, who may not replace these files: ask them or the
// superuser to remove it; nothing was changed".  A journal that is obeyed
// is also one this user may finish: in a sticky directory one of another
// user's runs cut short is left to that user or the superuser.
std::optional<std::string> journal_refusal(FileSystem& fs,
                                           const FoundJournal& journal);

// What the open file holds, read from its start to its end.
FileDigest measure(FileSystem& fs, FileSystem::Handle h);

// A handle closed on every way out, failures of the close ignored: the file
// was only read, or is already synced.
class HandleGuard {
 public:
  HandleGuard(FileSystem& fs, FileSystem::Handle h) : fs_(fs), h_(h) {}
  ~HandleGuard() {
    try {
      fs_.close(h_);
    } catch (const Failure&) {
    }
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  FileSystem& fs_;
  FileSystem::Handle h_;
};

}  // namespace zt

#endif  // ZT_COMMON_JOURNAL_H_
