// A test helper of the Windows build's end-to-end tests: holds the one-writer
// lock of the directory given, as a run at work holds it, says "held", and
// lets it go when its standard input ends.
//   zt_hold_lock DIR
#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/win32_file_system.h"

int main(int argc, char** argv) {
  std::vector<std::string> words = zt::program_arguments(argc, argv).words;
  if (words.size() != 1) return 2;
  zt::Win32FileSystem directory(words[0]);
  if (!directory.lock_directory()) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
