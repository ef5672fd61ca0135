// Where a run's time goes, for the benchmarks (bench/): with the variable
// ZT_PHASE_TIMES naming a file, a run appends to it, as it ends, when its
// first file-system call began and its last one ended, and how long it
// spent in each phase below:
//
//   first 123456789012          steady clock (CLOCK_MONOTONIC), ns
//   looking 210000              listing, lock, stat: ns
//   ...
//   last 123459876543
//
// The time from the process's start to `first` is its start-up; the time
// between `first` and `last` outside every phase is its own work (sorting,
// converting, encoding).  Unset, each timed call costs a test of a flag.
//
//   { PhaseTimer timed(Phase::kReading); ... }
//
// Timers nest: only the outermost counts, so that a re-check, timed whole,
// keeps the reads and stats it makes.
#ifndef ZT_COMMON_PHASE_TIMES_H_
#define ZT_COMMON_PHASE_TIMES_H_

#include <cstdint>

namespace zt {

enum class Phase {
  kLooking,     // listing the directory, the lock, stat of a name
  kReading,     // opening and reading the data files
  kWriting,     // creating and writing the temporaries and the journal
  kSyncing,     // syncs of files and of the directory
  kRechecking,  // the last look at the data files before the commit point
  kRenaming,    // renames and deletions
  kCount,
};

class PhaseTimer {
 public:
  explicit PhaseTimer(Phase phase) {
    if (phase_times_state() != 0) begin(phase);
  }
  ~PhaseTimer() {
    if (entered_) end();
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  // 1 on, 0 off, -1 not looked at yet.
  static int phase_times_state();
  void begin(Phase phase);
  void end();

  bool entered_ = false;
  bool outermost_ = false;
  Phase phase_ = Phase::kLooking;
  std::int64_t began_ = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_PHASE_TIMES_H_
