// The descriptors a program was started with, against the database's files.
//
// A shell can hand a program one of the database's own files as standard
// output (`zt-export db >> db/REVIEW.ZTF`), as standard input, or as any
// other descriptor (`3<db/INDEX.ZTF`).  Written to, it would be spoilt in
// place; held, it looks like another program's hold.  So before a program
// reads or writes anything, it compares every descriptor it inherited with
// the files a run may read, write or replace (own_file_names), by the file
// itself, not by the name it was opened under:
//
//   if (std::optional<InheritedRefusal> refusal =
//           refuse_inherited_files(fs, "zt-sort")) {
//     ... write refusal->line to the stream it names, if any; exit 2 ...
//   }
//
// program_main does this for every program.
#ifndef ZT_COMMON_INHERITED_H_
#define ZT_COMMON_INHERITED_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"

namespace zt {

// The names of the files a run of the programs may read, write or replace:
// the data files, the journal and its asides, the lock file, the
// temporaries (kTemporaries, and the DOS programs' names that an earlier
// version's journal may name).  Matched without regard to case.
std::vector<std::string> own_file_names();

// What a program started so says, and where.
struct InheritedRefusal {
  // Where the line goes: standard error, or standard output when standard
  // error is one of the files; nowhere (empty `line`) when both are.
  enum class Stream { kError, kOutput, kNone } stream = Stream::kError;
  std::string line;  // "zt-sort: standard output is REVIEW.ZTF, ..."
};

// Nothing when no inherited descriptor is one of own_file_names() in the
// directory of `fs`; otherwise the refusal, naming each such descriptor
// and file.  Throws Failure only when the directory cannot be listed.
std::optional<InheritedRefusal> refuse_inherited_files(
    FileSystem& fs, std::string_view program);

}  // namespace zt

#endif  // ZT_COMMON_INHERITED_H_
