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
//   instead of stopping a sort half-way;
// - SIGXFSZ ignored, so that a file-size limit shows as error 61 instead of
//   killing the program.
// Returns which of the three descriptors were closed: bit n for descriptor n.
unsigned prepare_process();

// What prepare_process returned (0 before it ran), for output written to
// standard output past std::cout: a descriptor closed at the start now
// leads to /dev/null, and writing there must not pass for success.
unsigned closed_at_start();

}  // namespace zt

#endif  // ZT_COMMON_PROCESS_H_
