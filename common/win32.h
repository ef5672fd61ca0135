// Win32 helpers shared by the Windows units of the run-time (built for
// Windows only; the header itself names no Windows type).
//
// Text: entry names are UTF-8 inside the programs and UTF-16 in every Win32
// call; the command line comes in the ANSI code page.  Errors: a Win32 error
// (GetLastError) value maps to the error code of its POSIX counterpart, and
// fail_with_win32 throws it as a Failure with the system's message.
#ifndef ZT_COMMON_WIN32_H_
#define ZT_COMMON_WIN32_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace zt {

std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);
std::wstring from_command_line(std::string_view text);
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

// The running program's file, as it was started.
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
