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
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "lock" && argc == 3) {
    zt::Win32FileSystem directory(argv[2]);
    if (directory.lock_directory() != zt::LockAttempt::kTaken) return 1;
    wait_for_the_end_of_input();
    return 0;
  }
  if (what == "file" && argc == 5) {
    const std::string access = argv[3], sharing = argv[4];
    DWORD desired = 0, share = 0;
    if (access.find('r') != std::string::npos) desired |= GENERIC_READ;
    if (access.find('w') != std::string::npos) desired |= GENERIC_WRITE;
    if (sharing.find('r') != std::string::npos) share |= FILE_SHARE_READ;
    if (sharing.find('w') != std::string::npos) share |= FILE_SHARE_WRITE;
    if (sharing.find('d') != std::string::npos) share |= FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(zt::from_command_line(argv[2]).c_str(), desired,
                           share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    wait_for_the_end_of_input();
    CloseHandle(h);
    return 0;
  }
  std::fputs("usage: zt_hold lock DIR | zt_hold file PATH ACCESS SHARING\n",
             stderr);
  return 2;
}
