// zt-export: the reviews of a database written out as JSON Lines or CSV.
//
// One line (JSON) or row (CSV) per review, in record order: the record
// number, the title key from TITLE.ZTF, the 24 review fields and the 3
// index fields, the body (fields 10 to 24 as lines of text, each without
// its trailing spaces, no empty lines at the end), and the latest entries 1
// to 10 that point at the review.  Text is code page 437 (cp437.h).
//
// JSON Lines is lossless: strings are plain ASCII with JSON's escapes, and
// encoding a field as code page 437 gives its stored bytes back, padding
// and NUL bytes included.  CSV is for spreadsheet programs and importers:
// RFC 4180 (every text field quoted, CRLF line ends) in UTF-8 with a
// byte-order mark, each field as the PC's screen showed it, a NUL byte as
// a space and without trailing spaces.
//
// Calling sequence:
//
//   Runtime rt{fs, console, keyboard, std::cerr};
//   std::unique_ptr<Output> out = open_output(path);
//   int status = run_export(rt, ExportFormat::kJsonLines, *out);
//
// The database is only read: REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and
// LATEST.ZTF are found by their DOS names and opened read-only, one pass
// each, with memory bounded whatever their size.  Nothing in the directory
// is written, created or deleted.
//
// Error handling: a directory with none of the four files, data not
// plainly in the 4.00 layout, and index or title records past the last
// review (zt-sort's rule and words), are refused before anything is written (a
// message on rt.errors, status 1); a file that cannot be read, or output
// that cannot be written, gives a message and status 2, and the output is
// abandoned (output.h): an existing output file stays as it was.
#ifndef ZT_EXPORT_EXPORT_PROGRAM_H_
#define ZT_EXPORT_EXPORT_PROGRAM_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"

namespace zt {

enum class ExportFormat { kJsonLines, kCsv };

struct ExportOptions {
  // Index and title records past the last review are left out rather than
  // refused (zt-sort's --drop-extra).
  bool drop_extra = false;
};

// The whole export, reading through rt.fs and writing to `out`: 0 when
// every review was written, 1 when the data was refused, 2 when a file
// could not be read or the output not written.  Where the lock cannot be
// told (LockState::kUnknown), a data file replaced or written while the
// reviews were read refuses the export (1) before the output is finished.
int run_export(Runtime& rt, ExportFormat format, Output& out,
               const ExportOptions& options = {});

// The message for data that is not plainly in the 4.00 layout (`check` is
// not one that works), without the program's name; the names are the
// entries as found.
std::string export_refusal(const LayoutCheck& check,
                           std::string_view review_name,
                           std::string_view index_name);

// The names of a review's members (JSON) and columns (CSV), in order:
// record, title, review_1 to review_24, index_1 to index_3, body, latest.
std::vector<std::string> export_column_names();

// The program's main body: the options into a format and an output, then
// run_export.  An output file inside the database directory, or one that is
// a data file under another name (a hard link), is refused (status 2)
// before anything is read.
int export_main(Runtime& rt, const CommandLine& line);

extern const ProgramInfo kExportProgram;

}  // namespace zt

#endif  // ZT_EXPORT_EXPORT_PROGRAM_H_
