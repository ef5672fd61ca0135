// DOS names and patterns over a FileSystem.
//
// Names are DOS names: matched against the directory's entries without
// regard to case.  A file found under another case is used under its own
// name; a new file gets the upper-case name; two entries that differ only by
// case make the operation fail with error 75.
#ifndef ZT_COMMON_NAMES_H_
#define ZT_COMMON_NAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"

namespace zt {

std::string upper_case(std::string_view name);
// Names as a message lists them: "REVIEW.ZTF, INDEX.ZTF".
std::string name_list(const std::vector<std::string>& names);
// `*` matches any run of characters, `?` any one; case is ignored.
bool name_matches(std::string_view pattern, std::string_view name);
// The entry `name` refers to, or nothing when there is none.
std::optional<std::string> find_entry(FileSystem& fs, std::string_view name);
// The same among `entries`, one listing of the directory, for several names
// looked up at one moment: each listing read afresh costs a dozen calls.
std::optional<std::string> find_entry(const std::vector<std::string>& entries,
                                      std::string_view name);
// The entry `name` refers to, or the upper-case name for a new file.
std::string resolve_name(FileSystem& fs, std::string_view name);
// The length of the regular file `name` refers to, looked at without opening
// it (so nothing is created); 0 when there is none.
std::uint64_t file_length(FileSystem& fs, std::string_view name);
// Deletes the entries matching a name or `*`/`?` pattern; matching nothing is
// not a failure.
void delete_files(FileSystem& fs, std::string_view pattern);

// Why the data file `name` must not be used, in one line without the
// program's name, or nothing when it may (or is not there).  A symbolic link
// would be replaced by a regular file while the real file stays as it was;
// a file with other names (hard links) would leave them with the old
// contents, no longer belonging with the rest.
std::optional<std::string> linked_data_file(FileSystem& fs,
                                            std::string_view name);

// Whether the directory is no database: it holds none of REVIEW.ZTF,
// INDEX.ZTF, TITLE.ZTF and LATEST.ZTF under any case (most likely it is not
// the directory meant).  The one test of it for every program: a writing
// run refuses such a directory, a reading one reports it.
bool holds_no_database(FileSystem& fs);
bool holds_no_database(const std::vector<std::string>& entries);
// What a program says of it, in one line without the program's name;
// `nothing_done` is that program's "nothing was changed".
std::string no_database_refusal(std::string_view nothing_done);

// What a program that finds the directory's lock taken says.
inline constexpr std::string_view kDirectoryBusy =
    "another zt-sort or zt-fix is at work on this directory; nothing was "
    "changed (run it again when that one has ended)";

}  // namespace zt

#endif  // ZT_COMMON_NAMES_H_
