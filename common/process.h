// Process-wide matters: signals held off, and the set-up of a real program.
#ifndef ZT_COMMON_PROCESS_H_
#define ZT_COMMON_PROCESS_H_

#include <array>

namespace zt {

// While alive, SIGINT, SIGTERM and SIGHUP are held off (delivered when it
// ends), so that a run of replacements is not cut in the middle.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  std::array<unsigned long, 16> saved_{};
};

// Process-wide set-up for the real programs, before anything else is opened:
// - descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
//   no data file the program opens becomes its standard output or error;
// - SIGPIPE ignored, so that a screen nobody reads shows as a failed write
//   instead of stopping a sort half-way (a program that would rather end
//   as cat ends asks for it: end_quietly_when_reader_gone);
// - SIGXFSZ ignored, so that a file-size limit shows as error 61 instead of
//   killing the program.
// On Windows: a standard handle that is missing is put on NUL, Ctrl-C and
// Ctrl-Break end the program with status 130, and critical-error dialogs
// are off (process_win32.cc); there is no SIGPIPE or SIGXFSZ to ignore.
// Returns which of the three descriptors were closed: bit n for descriptor n.
unsigned prepare_process();

// From the call on, a write to standard output that finds the pipe's reader
// gone ends the program as it ends cat: quietly, by the default action of
// SIGPIPE raised again, so that its caller sees signal 13 (status 141 in a
// shell).  For a program whose output is a stream its reader may stop
// taking at any point (`zt-export | head`); the others keep SIGPIPE ignored
// and see the failed write.  Windows has no such signal: the program ends
// with status 141 there, the status a POSIX shell shows for it.
void end_quietly_when_reader_gone();

// Called with the errno of a failed write to standard output: returns only
// when that is not the reader gone, or the program did not ask to end then.
void end_if_reader_gone(int err);

// The status a program ended by a closed pipe shows on Windows.
inline constexpr int kReaderGoneStatus = 141;

// What prepare_process returned (0 before it ran), for output written to
// standard output past std::cout: a descriptor closed at the start now
// leads to /dev/null, and writing there must not pass for success.
unsigned closed_at_start();

}  // namespace zt

#endif  // ZT_COMMON_PROCESS_H_
