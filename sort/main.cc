#include <iostream>

#include "sort/sort_program.h"

int main(int argc, char** argv) {
  return zt::program_main(
      argc, argv, zt::kSortProgram,
      [](zt::Runtime& rt, const zt::CommandLine& line) {
        zt::SortOptions options;
        options.drop_partial = line.has_flag("--drop-partial");
        options.drop_extra = line.has_flag("--drop-extra");
        options.delete_temporaries = line.has_flag("--delete-temporaries");
        options.quiet = line.has_flag("--quiet");
        if (line.has_flag("--dry-run")) {
          zt::SortDryRun dry = zt::dry_run_sort(rt.fs, options);
          zt::print_dry_run(dry, std::cout);
          return dry.run.status;
        }
        return zt::run_sort(rt, options);
      });
}
