// Win32 helpers shared by the Windows units of the run-time (built for
// Windows only; the header itself names no Windows type).
//
// Text: arguments, paths and entry names are UTF-8 inside the programs and
// UTF-16 in every Win32 call; the command line is read in UTF-16, never
// through the ANSI code page, which cannot hold every name.  Text for a
// person is UTF-16 on a console and UTF-8 elsewhere.  Errors: a Win32 error
// (GetLastError) value maps to the error code of its POSIX counterpart, and
// fail_with_win32 throws it as a Failure with the system's message.
#ifndef ZT_COMMON_WIN32_H_
#define ZT_COMMON_WIN32_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace zt {

std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

// The program's arguments after its name, as the system keeps the command
// line (GetCommandLineW), split by the C run-time's rules
// (CommandLineToArgvW), in UTF-8.
std::vector<std::string> command_line_arguments();

// `full`, an absolute path, in the \\?\ form (\\?\UNC\ for a share) when
// it is too long for the ordinary rules of MAX_PATH characters, which a
// system without long paths enabled keeps even for a long-path-aware
// program; a shorter path as it is.
std::wstring long_path_form(std::wstring full);
// `path` made absolute (GetFullPathNameW), in its long path form; empty
// when it cannot be (GetLastError says why).
std::wstring absolute_path(std::string_view path);

// Text for a person, UTF-8 with line feeds, written whole to the C
// run-time's descriptor `fd`: a console gets it as UTF-16 (WriteConsoleW),
// whatever its code page; a file or a pipe gets UTF-8 with CR LF line ends,
// as Windows programs write text (a line feed after a CR gets no other).  0, or the Win32 error of the write.
unsigned long write_text(int fd, std::string_view text);
// The system's message for a Win32 error, without its final full stop.
std::string win32_message(unsigned long error);

// 53 file not found; 76 path not found; 70 access denied, write protected,
// sharing or lock violation; 61 disk full; 67 too many open files; 57 CRC,
// read or write fault; 7 out of memory; 75 anything else.
int error_code_for_win32(unsigned long error);
[[noreturn]] void fail_with_win32(unsigned long error, std::string_view op,
                                  std::string_view name);
[[noreturn]] void fail_with_last_error(std::string_view op,
                                       std::string_view name);

// Identity of a file: its volume and its file index.
struct VolumeFileId {
  std::uint64_t volume = 0, index = 0;
  bool operator==(const VolumeFileId&) const = default;
};
std::optional<VolumeFileId> file_id(void* handle);
// The identity of the entry at `path` itself (a link is not followed), or
// nothing when it cannot be opened.
std::optional<VolumeFileId> file_id_at(const std::wstring& path);

// The running program's file, as it was started; a long path in the form
// that long_path_form gives it.
std::wstring running_program_path();
// Whether the entry at `path` is the running program's file.
bool is_running_program(const std::wstring& path);

// Registers `cleanup` (once; four at most) to run before Ctrl-C, Ctrl-Break
// or the console being closed ends the program, also when a SignalHold held
// the interrupt off until it ended.  It runs on the system's handler thread:
// it may only read what the program publishes with interlocked flags.
void at_interrupt(void (*cleanup)());
// Ends the program as an interrupt does: what at_interrupt registered, then
// the interrupted status.
[[noreturn]] void end_interrupted();

// Deletes the running program's file at `path` once the program has ended
// (a helper process waits for it); throws Failure, for `name`, when the
// helper cannot be started.
void delete_when_ended(const std::wstring& path, const std::string& name);
// In the helper started by delete_when_ended: waits, deletes and ends the
// process.  Anywhere else: returns at once.
void run_deletion_helper_if_asked();

}  // namespace zt

#endif  // ZT_COMMON_WIN32_H_
