// zt-export: writes the reviews of a database out as JSON Lines or CSV.
#include "export/export_program.h"

int main(int argc, char** argv) {
  return zt::program_main(argc, argv, zt::kExportProgram, zt::export_main);
}
