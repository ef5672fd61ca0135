// zt-fix [DIR]: converts the database in DIR from the 3.00 to the 4.00 layout.
#include <iostream>

#include "common/runtime.h"
#include "fix/fix_program.h"

int main(int argc, char** argv) {
  return zt::program_main(
      argc, argv, zt::kFixProgram,
      [](zt::Runtime& rt, const zt::CommandLine& line) {
        zt::FixOptions options;
        // A copy put beside the data deletes itself after the conversion.
        options.own_file = zt::own_program_file(rt.fs);
        options.assume_yes = line.has_flag("-y") || line.has_flag("--yes");
        options.drop_partial = line.has_flag("--drop-partial");
        options.drop_extra = line.has_flag("--drop-extra");
        options.delete_temporaries = line.has_flag("--delete-temporaries");
        options.quiet = line.has_flag("--quiet");
        if (line.has_flag("--dry-run")) {
          zt::FixDryRun dry = zt::dry_run_fix(rt.fs, options);
          zt::print_dry_run(dry, std::cout);
          return dry.run.status;
        }
        return zt::run_fix(rt, options);
      });
}
