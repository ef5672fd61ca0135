// zt-fix [DIR]: converts the database in DIR from the 3.00 to the 4.00 layout.
#include "common/runtime.h"
#include "fix/fix_program.h"

int main(int argc, char** argv) {
  return zt::program_main(argc, argv, zt::kFixProgram,
                          [](zt::Runtime& rt, const zt::CommandLine&) {
                            zt::FixOptions options;
                            // A copy put beside the data deletes itself
                            // after the conversion.
                            options.own_file = zt::own_program_file(rt.fs);
                            return zt::run_fix(rt, options);
                          });
}
