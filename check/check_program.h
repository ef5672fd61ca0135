// zt-check: a read-only report on the state of a database directory.
//
// It tells the user, before they run zt-fix or zt-sort, what those programs
// would find.  The program is three steps, each a unit of its own:
//
//   CheckReport report = examine_database(fs);   // examine.h: reads only
//   print_report(report, std::cout);             // text_report.h, or
//   print_json(report, std::cout);               // json_report.h
//   return report.status();
//
// run_check(fs, out, json, errors) does the three and turns a failure to
// read into a message and exit status 2.
#ifndef ZT_CHECK_CHECK_PROGRAM_H_
#define ZT_CHECK_CHECK_PROGRAM_H_

#include <iostream>

#include "check/examine.h"
#include "check/json_report.h"
#include "check/text_report.h"
#include "common/runtime.h"

namespace zt {

// Examines and reports; returns the exit status: 0 when the database is in
// the 4.00 layout, consistent and in order, 1 when it needs attention, 2
// (with a message on `errors`, nothing on `out`) when it cannot be read.
int run_check(FileSystem& fs, std::ostream& out, bool json,
              std::ostream& errors = std::cerr,
              TerminalCharset charset = TerminalCharset::kAscii);

extern const ProgramInfo kCheckProgram;

}  // namespace zt

#endif  // ZT_CHECK_CHECK_PROGRAM_H_
