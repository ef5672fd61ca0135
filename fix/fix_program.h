// zt-fix: converts the review and index files of a database once from the
// 3.00 record layout to 4.00.
//
// Calling sequence: build a Runtime over the database directory, fill in
// FixOptions, call run_fix.  Everything the program does goes through the
// Runtime: the introduction screen and its key wait, the record-by-record
// conversion into REVIEW.TMP and INDEX.TMP, the safe replacement of
// REVIEW.ZTF and INDEX.ZTF, and the deletion of its own program file.
//
// Error handling: a Failure anywhere after the start shows the failure screen
// ("Error 53 has occured in line 1 "), waits for a key and gives status 1.
// Both converted files are complete on the disk before either data file is
// replaced, so a failure leaves the data files as they were, or both
// converted; only a failing rename of INDEX.TMP leaves REVIEW.ZTF converted
// and INDEX.ZTF as it was, with the converted index still in INDEX.TMP (a
// later run then refuses the half-converted data).
#ifndef ZT_FIX_FIX_PROGRAM_H_
#define ZT_FIX_FIX_PROGRAM_H_

#include <string>

#include "common/runtime.h"

namespace zt {

struct FixOptions {
  // The program's own file name when it lies in the data directory (deleted
  // at the end, as the DOS program deleted itself); empty otherwise.
  std::string own_file;
};

// Runs the whole program and returns its exit status: kExitDone (0) when
// converted; kExitFailed (1) after the failure screen's key, or when the
// data is already in the 4.00 layout; kExitRefused (3) when the user did not
// answer "y" or "Y".
int run_fix(Runtime& rt, const FixOptions& options);

extern const ProgramInfo kFixProgram;

}  // namespace zt

#endif  // ZT_FIX_FIX_PROGRAM_H_
