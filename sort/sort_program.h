// zt-sort: puts the reviews of a database in title order.
//
// REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF run in parallel (record n of each is
// one review).  The program loads the title keys, sorts them (stable, byte
// by byte as unsigned codes) and, when anything is out of order or a title
// is blank, writes the three files anew in that order without the blank
// titles: REVIEW.TMP, INDEX.TMP and TITLE.TMP are written and synced, then
// each replaces its data file by rename, in a fixed order.  The record
// numbers held in the first ten entries of LATEST.ZTF then follow their
// reviews to their new record numbers.  SIGINT, SIGTERM and SIGHUP are held
// off from the first rename until the program ends, so that the files are
// never left half replaced or the latest list behind its reviews.  Files already in order with no blank
// title are left exactly as they are.
//
// Calling sequence:
//
//   Runtime rt{fs, console, keyboard, std::cerr};
//   int status = run_sort(rt);   // opening screen to exit
//
// Error handling: every failure of the run-time is caught by the failure
// path, which records "Error <code> in line <block>" as the one record of
// ZT-SORT.ERR, deletes REVIEW.TMP, INDEX.TMP and TITLE.TMP, clears the
// screen, says the same on rt.errors and returns 1.  Data in the 3.00 layout
// is refused before anything is written (status 1, with a pointer to
// zt-fix).  No other *.TMP or *.ZTF file is ever touched.
#ifndef ZT_SORT_SORT_PROGRAM_H_
#define ZT_SORT_SORT_PROGRAM_H_

#include "common/runtime.h"

namespace zt {

// The whole program, through rt: 0 when done (also when there was nothing
// to do), 1 when it failed or refused data in the old layout.
int run_sort(Runtime& rt);

extern const ProgramInfo kSortProgram;

}  // namespace zt

#endif  // ZT_SORT_SORT_PROGRAM_H_
