// zt-import: reviews in the form zt-export writes them, back into a
// database.
#include "import/import_program.h"

int main(int argc, char** argv) {
  return zt::program_main(argc, argv, zt::kImportProgram, zt::import_main);
}
