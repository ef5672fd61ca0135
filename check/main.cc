// zt-check: reports the state of a review database, changing nothing.
#include <iostream>

#include "check/check_program.h"

int main(int argc, char** argv) {
  return zt::program_main(argc, argv, zt::kCheckProgram,
                          [](zt::Runtime& rt, const zt::CommandLine& line) {
                            // A reader that has seen enough ends the report
                            // as it ends cat.
                            zt::end_quietly_when_reader_gone();
                            return zt::run_check(
                                rt.fs, std::cout, line.has_flag("--json"),
                                rt.errors, zt::locale_charset());
                          });
}
