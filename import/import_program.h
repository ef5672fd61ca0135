// zt-import: reviews in the form zt-export writes them, back into a
// database.
//
// The input is JSON Lines (one review a line) or CSV (one review a row,
// after a header), with the members or columns zt-export writes: record,
// title, review_1 to review_24, index_1 to index_3, body and latest.  Each
// review becomes, in the order of the input, one record of REVIEW.ZTF,
// INDEX.ZTF and TITLE.ZTF in the 4.00 layout, every field encoded as code
// page 437 (the exact inverse of the export's table) and padded as the
// programs store it.  LATEST.ZTF comes from the whole latest list that
// `zt-export --latest` writes, each entry following its review by its
// `record`; or, without one, from the reviews' latest members (JSON), or
// from the list the directory holds (CSV, with --replace).
//
// Calling sequence:
//
//   Runtime rt{fs, console, keyboard, std::cerr};
//   std::unique_ptr<Input> in = open_input(path);
//   int status = run_import(rt, options, *in, latest_input);
//
// The whole input is read and checked before anything in the directory is
// touched: every problem found is reported, one line each, up to a limit,
// and nothing is written unless the whole input is good.  The four files
// are then written as temporaries and put in place as one step, through
// the same replacement as zt-sort's (replacement.h): the lock, the
// recovery of a replacement an earlier run cut short, the refusals of
// temporaries that are not ours, of linked, held or write-protected data
// files, and the re-check at the commit.  A directory that holds a
// database is replaced only with `replace`; when the latest list records
// the files' checksums and they no longer match, only with
// `ignore_changes` as well.
//
// Error handling: data or a directory that is refused gives one line per
// problem on rt.errors and status 1, nothing changed; a failure to write
// the database status 1 with the reason (after the commit point the next
// run of any of the programs finishes the replacement); input that cannot
// be read status 2.
#ifndef ZT_IMPORT_IMPORT_PROGRAM_H_
#define ZT_IMPORT_IMPORT_PROGRAM_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/runtime.h"

namespace zt {

enum class ImportFormat { kJsonLines, kCsv };

struct ImportOptions {
  ImportFormat format = ImportFormat::kJsonLines;
  // A database in the directory is replaced instead of refused.
  bool replace = false;
  // With replace: files changed since the export are replaced all the same.
  bool ignore_changes = false;
  // No summary line after a good run.
  bool quiet = false;
};

// What a run did.
struct ImportOutcome {
  enum class Action { kImported, kRefused, kFailed };
  Action action = Action::kFailed;
  std::int64_t reviews = 0;         // in the input
  bool replaced = false;            // a database was there before
  std::int64_t latest_entries = 0;  // whole entries written to LATEST.ZTF
};

// The whole import from `input` (and the latest list from `latest`, when
// given) into rt.fs: 0 when imported, 1 when refused or the database could
// not be written, 2 when the input could not be read.
int run_import(Runtime& rt, const ImportOptions& options, Input& input,
               Input* latest, ImportOutcome* outcome = nullptr);

// What run_import would do, run over a dry-run file system.
struct ImportDryRun {
  DryRun run;
  ImportOutcome outcome;
};
ImportDryRun dry_run_import(FileSystem& directory, const ImportOptions& options,
                            Input& input, Input* latest);
// The summary `zt-import --dry-run` prints.
void print_dry_run(const ImportDryRun& dry, std::ostream& out);

// Which data file of `fs` (or the journal, the lock file, a temporary) the
// file `id` is, if any: an input that is one of them is refused.
std::optional<std::string> directory_file_with_id(FileSystem& fs,
                                                  const FileId& id);

// The program's main body: the options, the inputs opened, then run_import
// (or the dry run).
int import_main(Runtime& rt, const CommandLine& line);

extern const ProgramInfo kImportProgram;

}  // namespace zt

#endif  // ZT_IMPORT_IMPORT_PROGRAM_H_
