// What the benchmarks of whole jobs share: a scratch directory on a real
// disk, files written and synced outside the timed part, the plain
// read/write/fsync copies every job is measured against, the ratios of
// median times printed against their goals, and the peak resident size of
// the real program doing the job.
//
// Calling sequence, in a benchmark's main:
//
//   MedianReporter reporter;
//   if (int status = run_benchmarks(argc, argv, "x_bench", reporter))
//     return status;
//   print_ratios(reporter, goals, kFileCopies);
//   print_peak_resident_size("zt-x", dir, "y", what);  // after a fresh set-up
//   benchmark::Shutdown();
#ifndef ZT_BENCH_BENCH_SUPPORT_H_
#define ZT_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Disk timings wander from run to run: the ratios are taken from medians.
#define ZT_BENCHMARK_ON_DISK(name, repetitions) \
  BENCHMARK(name)                               \
      ->Unit(benchmark::kMillisecond)           \
      ->UseRealTime()                           \
      ->Repetitions(repetitions)                \
      ->ReportAggregatesOnly(true)

namespace zt::bench {

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A directory made under $TMPDIR (or /tmp), so that TMPDIR can point the
// benchmark at the disk one cares about; removed with everything in it.
class ScratchDirectory {
 public:
  // `prefix` names the benchmark, so that a directory left behind by a
  // crash tells where it came from.
  explicit ScratchDirectory(std::string_view prefix) {
    const char* base = getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/" +
                       std::string(prefix) + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) fail("mkdtemp");
    path_ = name;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

// Writes the file whole and syncs it, so that writing a fixture back does
// not land in the timed part.
inline void write_synced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open " + path);
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) fail("write " + path);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync " + path);
  ::close(fd);
}

// The least any rewrite of a file must do: read it and write it elsewhere
// in pieces of `buffer_size` bytes, then sync the copy.  `open_flags` is
// O_EXCL for a new file, O_TRUNC to copy over an earlier one (truncating
// frees its blocks first).
inline void copy_and_sync(const std::string& from, const std::string& to,
                          int open_flags, std::size_t buffer_size) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) fail("open " + from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | open_flags, 0644);
  if (out < 0) fail("open " + to);
  std::vector<char> buffer(buffer_size);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) fail("read " + from);
    if (n == 0) break;
    if (::write(out, buffer.data(), n) != n) fail("write " + to);
  }
  if (::fsync(out) != 0) fail("fsync " + to);
  ::close(out);
  ::close(in);
}

// Each data file of `names` copied beside itself, as NAME.CPY: the copies
// every benchmark of a job measures it against.  Either to a new file that
// then takes the place of the earlier copy (its blocks freed as it goes, as
// a job's rename frees the old data file's), or over the earlier copy
// (truncating frees its blocks first).  Call once before the timed part, so
// that every timed copy has an earlier one to replace.
inline void copy_beside(const ScratchDirectory& dir,
                        std::span<const std::string_view> names,
                        bool over_earlier, std::size_t buffer_size) {
  for (std::string_view name : names) {
    std::string copy =
        dir.file(std::string(name.substr(0, name.rfind('.'))) + ".CPY");
    if (over_earlier) {
      copy_and_sync(dir.file(name), copy, O_TRUNC, buffer_size);
    } else {
      copy_and_sync(dir.file(name), dir.file("NEW.CPY"), O_EXCL, buffer_size);
      if (::rename(dir.file("NEW.CPY").c_str(), copy.c_str()) != 0)
        fail("rename");
    }
  }
}

// Notes each benchmark's median real time (or its single run's, when
// repetitions are turned off) for the ratios.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration && !median_.count(name))
        single_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // In the benchmarks' unit; 0 for a benchmark that did not run or failed.
  double time_of(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> median_, single_;
};

// A job's time over a copy's must stay under (or, inclusive, at most)
// `ratio`.
struct Goal {
  std::string benchmark;
  std::string label;
  double ratio;
  bool inclusive;
};

// A copy the jobs are measured against.
struct Copy {
  const char* benchmark;
  const char* label;
};

// The two copies every benchmark of a job defines, under these names.
inline constexpr Copy kFileCopies[] = {
    {"BM_CopyToNewFiles", "copy to new files"},
    {"BM_CopyOverFiles", "copy over the old files"},
};

// One line a goal against each copy, e.g.
//   <label> 0.964 x copy to new files        (goal <= 1.0): met
// the label padded to `label_width`.  A benchmark without a time (filtered
// out, or failed) gives no line.
inline void print_ratios(const MedianReporter& reporter,
                         std::span<const Goal> goals,
                         std::span<const Copy> copies, int label_width = 0) {
  for (const Copy& copy : copies) {
    double copy_time = reporter.time_of(copy.benchmark);
    if (copy_time <= 0) continue;
    for (const Goal& goal : goals) {
      double t = reporter.time_of(goal.benchmark);
      if (t <= 0) continue;
      double ratio = t / copy_time;
      bool met = goal.inclusive ? ratio <= goal.ratio : ratio < goal.ratio;
      std::printf("%-*s %6.3f x %-24s (goal %s %.1f): %s\n", label_width,
                  goal.label.c_str(), ratio, copy.label,
                  goal.inclusive ? "<=" : "<", goal.ratio,
                  met ? "met" : "MISSED");
    }
  }
}

// Runs `program` (from the directory of this benchmark's executable) on
// `directory` with `input` as its standard input, and prints its peak
// resident size, e.g.
//   peak resident size of zt-fix on 32767 reviews: 3.8 MiB
// The system counts what the child held before it started the program, a
// copy of this process: call it with no large data held.
inline void print_peak_resident_size(const char* program,
                                     const std::string& directory,
                                     std::string_view input,
                                     const std::string& what) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string path = self.substr(0, self.rfind('/') + 1) + program;
  int in[2];
  if (pipe(in) != 0) fail("pipe");
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    ::close(in[1]);
    execl(path.c_str(), program, directory.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  if (::write(in[1], input.data(), input.size()) < 0) fail("write");
  ::close(in[1]);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) fail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("peak resident size of %s %s: not measured (%s failed)\n",
                program, what.c_str(), path.c_str());
    return;
  }
  std::printf("peak resident size of %s %s: %.1f MiB\n", program, what.c_str(),
              usage.ru_maxrss / 1024.0);  // ru_maxrss is in KiB
}

// Runs the benchmarks the command line selects with `reporter`; 0 when they
// ran, else the exit status (a failure to set up is reported as
// "<program>: <reason>").
inline int run_benchmarks(int argc, char** argv, const char* program,
                          MedianReporter& reporter) {
  // Repetitions interleaved at random, so that a spell of disk traffic from
  // elsewhere falls on the jobs and the copies alike; a flag given overrides
  // it.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}

}  // namespace zt::bench

#endif  // ZT_BENCH_BENCH_SUPPORT_H_
