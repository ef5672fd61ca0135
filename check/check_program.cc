#include "check/check_program.h"

namespace zt {

int run_check(FileSystem& fs, std::ostream& out, bool json,
              std::ostream& errors, TerminalCharset charset) {
  CheckReport report;
  // Only a Failure from the examination is turned into status 2; other exceptions, and whatever
  // the printing below throws, reach the caller.
  try {
    report = examine_database(fs);
  } catch (const Failure& failure) {
    errors << kCheckProgram.name
           << ": cannot read the database: " << failure.detail() << "\n";
    return kExitUsage;
  }
  if (json) {
    print_json(report, out);
  } else {
    // The charset matters to the text form alone.
    print_report(report, out, charset);
  }
  return report.status();
}

const ProgramInfo kCheckProgram{
    "zt-check",
    "[DIR]",
    "Report what state the review database in DIR (default: the current\n"
    "directory) is in: the data files, their record layout, whether the\n"
    "parallel files agree, whether the titles are in order, what zt-sort and\n"
    "zt-fix would do, and where the latest list points.\n"
    "\n"
    "No file is written, created or deleted.  File names are matched without\n"
    "regard to case.\n"
    "\n"
    "      --json     print the same facts as one JSON object (with stable\n"
    "                 identifiers beside the English states: state_id,\n"
    "                 layout_id, view_id)\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "      --         end of options: what follows is DIR, even if it\n"
    "                 begins with '-'\n"
    "\n"
    "Exit status:\n"
    "    0  the database is in the 4.00 layout, consistent and in order\n"
    "    1  it needs attention: no database, 3.00 layout, layout not clear,\n"
    "       parallel files that disagree, an index or title file short or\n"
    "       made up of NUL records, zt-sort would rewrite it, refuse it or\n"
    "       fail, a replacement waiting to be finished, a journal no run\n"
    "       obeys, a temporary left behind, a run at work now, a name that\n"
    "       cannot be used\n"
    "    2  bad usage, the directory or a file cannot be read, or a file of\n"
    "       the directory was given as a descriptor (standard output, say)\n"
    "  130  interrupted (SIGINT, Ctrl-C)\n"
    "  141  the reader of standard output went away (ended by SIGPIPE, as\n"
    "       cat is; nothing more is written or said)\n"
    "  143  terminated (SIGTERM)\n",
    {"--json"},
};

}  // namespace zt
