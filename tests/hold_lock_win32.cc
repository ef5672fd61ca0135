// A test helper of the Windows build's end-to-end tests: holds the one-writer
// lock of the directory given, as a run at work holds it, says "held", and
// lets it go when its standard input ends.
//   zt_hold_lock DIR
#include <cstdio>

#include "common/win32_file_system.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zt::Win32FileSystem directory(argv[1]);
  if (!directory.lock_directory()) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
