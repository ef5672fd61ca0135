// A test helper of the Windows build's end-to-end tests, standing in for
// another program: holds what it is told to, says "held", and lets go when
// its standard input ends.
//   zt_hold lock DIR                   the directory's one-writer lock, as a
//                                      run at work holds it
//   zt_hold file PATH ACCESS SHARING   the file open with ACCESS (r, w or
//                                      rw) and SHARING (any of r, w and d,
//                                      or -), as the DOS application in an
//                                      emulator, an editor or a reader may
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/win32.h"
#include "common/win32_file_system.h"

namespace {

void wait_for_the_end_of_input() {
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words =
      zt::program_arguments(argc, argv).words;
  const std::string what = words.empty() ? "" : words[0];
  if (what == "lock" && words.size() == 2) {
    zt::Win32FileSystem directory(words[1]);
    if (directory.lock_directory([] { return 0600u; }) !=
        zt::LockAttempt::kTaken)
      return 1;
    wait_for_the_end_of_input();
    return 0;
  }
  if (what == "file" && words.size() == 4) {
    const std::string access = words[2], sharing = words[3];
    DWORD desired = 0, share = 0;
    if (access.find('r') != std::string::npos) desired |= GENERIC_READ;
    if (access.find('w') != std::string::npos) desired |= GENERIC_WRITE;
    if (sharing.find('r') != std::string::npos) share |= FILE_SHARE_READ;
    if (sharing.find('w') != std::string::npos) share |= FILE_SHARE_WRITE;
    if (sharing.find('d') != std::string::npos) share |= FILE_SHARE_DELETE;
    HANDLE h =
        CreateFileW(zt::absolute_path(words[1]).c_str(), desired, share,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    wait_for_the_end_of_input();
    CloseHandle(h);
    return 0;
  }
  std::fputs("usage: zt_hold lock DIR | zt_hold file PATH ACCESS SHARING\n",
             stderr);
  return 2;
}
