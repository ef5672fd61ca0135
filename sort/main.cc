#include "sort/sort_program.h"

int main(int argc, char** argv) {
  return zt::program_main(
      argc, argv, zt::kSortProgram,
      [](zt::Runtime& rt, const zt::CommandLine&) { return zt::run_sort(rt); });
}
