// The latest list written out whole, with the state of the files it was
// taken from: what an import needs beside the reviews to give a database
// back byte for byte (zt-export --latest FILE).
//
// JSON Lines, plain ASCII with the reviews' escapes (cp437.h).  The first
// line says which files the export read, each by its length and checksum
// (checksum.h, as 16 hexadecimal digits), or null for a file that was not
// there:
//
//   {"latest_list":1,"files":{"REVIEW.ZTF":{"length":3561,"checksum":
//    "0f3a..."},"INDEX.ZTF":{...},"TITLE.ZTF":{...},"LATEST.ZTF":null}}
//
// Then one line per entry of LATEST.ZTF, in order, the whole file: its
// text (64 characters) and its number field (5) as stored, and the record
// number of the review it points at as zt-sort reads the field, or null
// when it points at none (no number, or none of the reviews):
//
//   {"entry":1,"text":"New this month   ...","number":"   12","record":12}
//
// and a partial entry at the end, which no program reads, as its bytes:
//
//   {"entry":11,"partial":"Old"}
//
// Calling sequence, around an export (export_program.h):
//
//   DatabaseState before = look_at_database(fs);    // names only, stat
//   ... the export ...
//   LatestList list = read_latest_list(fs);         // reads the files
//   if (!same_files(before, look_at_database(fs))) refuse: changed;
//   write_latest_list(list, *out);
#ifndef ZT_EXPORT_LATEST_LIST_H_
#define ZT_EXPORT_LATEST_LIST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.h"
#include "common/runtime.h"

namespace zt {

// The four files as a listing shows them, without opening them: whether
// each is there, and which file with what length and time.
struct DatabaseState {
  std::array<std::optional<FileInfo>, 4> files;  // REVIEW, INDEX, TITLE, LATEST
};
DatabaseState look_at_database(FileSystem& fs);
// The same files, not written since (identity, length and time).
bool same_files(const DatabaseState& a, const DatabaseState& b);

struct LatestList {
  // Each file's length and checksum; nothing for a file that is not there.
  std::array<std::optional<FileDigest>, 4> digests;
  std::string latest;  // LATEST.ZTF's bytes
};
// Reads the four files whole.  Throws Failure when one cannot be read.
LatestList read_latest_list(FileSystem& fs);

// The lines above.  Throws Failure when the output cannot be written.
void write_latest_list(const LatestList& list, Output& out);

// The names of the four files in the order of the arrays above.
inline constexpr std::array<std::string_view, 4> kDatabaseFiles{
    kReviewFile, kIndexFile, kTitleFile, kLatestFile};

}  // namespace zt

#endif  // ZT_EXPORT_LATEST_LIST_H_
