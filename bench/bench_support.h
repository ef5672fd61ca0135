// What the benchmarks of whole jobs share: a scratch directory on a real
// disk, files written and synced outside the timed part, the programs and
// their floors (bench/floor.c) run and timed as whole processes, start-up
// included, the ratios of median times printed against their goals, and the
// peak resident size of the real program doing the job.
//
// Calling sequence, in a benchmark's main:
//
//   MedianReporter reporter;
//   if (int status = run_benchmarks(argc, argv, "x_bench", reporter))
//     return status;
//   print_ratios(reporter, goals);
//   print_peak_resident_size("zt-x", dir, "y", what);  // after a fresh set-up
//   benchmark::Shutdown();
//
// and in each benchmark, the set-up of a round outside the timing:
//
//   for (auto _ : state) {
//     put_files(dir);
//     if (!time_process(state, {"zt-sort", dir.path()})) break;
//   }
#ifndef ZT_BENCH_BENCH_SUPPORT_H_
#define ZT_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/records.h"

// Disk timings wander from run to run: the ratios are taken from medians
// of repetitions, each of a few runs, in an order shuffled anew
// (run_benchmarks), so that a spell of disk traffic from elsewhere falls on
// the programs and their floors alike.  Each run is timed as a process
// (time_process), its set-up left out.
#define ZT_BENCHMARK_PROCESS(name, runs, repetitions) \
  BENCHMARK(name)                                     \
      ->Unit(benchmark::kMillisecond)                 \
      ->UseManualTime()                               \
      ->Iterations(runs)                              \
      ->Repetitions(repetitions)                      \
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

// Where this benchmark's executable is: the programs and the floor are
// built beside it.
inline std::string program_path(std::string_view program) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1) + std::string(program);
}

inline double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Runs `args` (args[0] a program beside this executable) as a whole
// process, as a shell would time it: from before it is started to after it
// has ended, start-up included.  Its standard input and output are
// /dev/null, its standard error this one's; `environment`, when given,
// is added to this one's.  Returns the time in seconds (and in `started`
// and `ended`, when given, the steady clock then, in ns); throws when the
// program does not exit with status 0.
inline double run_process(const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {},
                          long long* started = nullptr,
                          long long* ended = nullptr) {
  const std::string path = args.at(0).find('/') == std::string::npos
                               ? program_path(args.at(0))
                               : args.at(0);
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : environment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double start = seconds_now();
  pid_t child = -1;
  int err = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(),
                        envp.data());
  int status = 0;
  if (err == 0 && waitpid(child, &status, 0) != child) err = errno;
  const double end = seconds_now();
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    errno = err;
    fail(path);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(path + " failed");
  if (started != nullptr) *started = static_cast<long long>(start * 1e9);
  if (ended != nullptr) *ended = static_cast<long long>(end * 1e9);
  return end - start;
}

// One round of a benchmark: `args` run and timed.  A failure ends the
// benchmark with an error: false then.
inline bool time_process(benchmark::State& state,
                         const std::vector<std::string>& args) {
  try {
    state.SetIterationTime(run_process(args));
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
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
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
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

// A program's median time over its floor's must stay under (or, inclusive,
// at most) `ratio`.
struct Goal {
  std::string benchmark;
  std::string label;
  std::string floor;        // the floor's benchmark
  std::string floor_label;  // what the floor does
  double ratio;             // 0: no goal, the ratio only shown
  bool inclusive;
};

// One line a goal, e.g.
//   zt-sort rewriting 2000 reviews  0.964 x the floor (4.1 ms / 4.3 ms) ...
//     ... replacing the 4 files (goal <= 1.0): met
// the label padded to `label_width`.  A goal whose benchmark or floor has no
// time (filtered out, or failed) gives no line.
inline void print_ratios(const MedianReporter& reporter,
                         std::span<const Goal> goals, int label_width = 0) {
  for (const Goal& goal : goals) {
    double floor_time = reporter.time_of(goal.floor);
    double t = reporter.time_of(goal.benchmark);
    if (floor_time <= 0 || t <= 0) continue;
    double ratio = t / floor_time;
    std::printf("%-*s %6.3f x the floor (%.2f ms / %.2f ms) %s", label_width,
                goal.label.c_str(), ratio, t, floor_time,
                goal.floor_label.c_str());
    if (goal.ratio <= 0) {
      std::printf("\n");
      continue;
    }
    bool met = goal.inclusive ? ratio <= goal.ratio : ratio < goal.ratio;
    std::printf(" (goal %s %.2f): %s\n", goal.inclusive ? "<=" : "<",
                goal.ratio, met ? "met" : "MISSED");
  }
}

// One run of a job or of a floor, for the details printed after the
// ratios: what is done before it, outside any count, and what is run.
struct OneRun {
  std::string label;
  std::function<void()> set_up;
  std::vector<std::string> args;
};

// The system calls of one run, its children's included, as `strace -f -c`
// counts them; -1 where strace cannot be run.
inline long count_system_calls(const OneRun& run) {
  char log[] = "/tmp/zt-bench-strace-XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) return -1;
  ::close(fd);
  long calls = -1;
  try {
    run.set_up();
    std::vector<std::string> args = {
        "/usr/bin/strace", "-f", "-c", "-o", log, "--"};
    args.push_back(program_path(run.args.at(0)));
    args.insert(args.end(), run.args.begin() + 1, run.args.end());
    if (::access(args[0].c_str(), X_OK) == 0) {
      run_process(args);
      // The last line: "100.00 seconds usecs/call calls [errors] total".
      std::FILE* in = std::fopen(log, "r");
      char line[512];
      std::string last;
      while (in != nullptr && std::fgets(line, sizeof line, in))
        if (std::strstr(line, "total") != nullptr) last = line;
      if (in != nullptr) std::fclose(in);
      double percent = 0, seconds = 0;
      long per_call = 0;
      if (std::sscanf(last.c_str(), "%lf %lf %ld %ld", &percent, &seconds,
                      &per_call, &calls) != 4)
        calls = -1;
    }
  } catch (const std::exception&) {
    calls = -1;
  }
  ::unlink(log);
  return calls;
}

// Where one run's time goes (common/phase_times.h), in ms; empty when the
// program does not tell.
inline std::vector<std::pair<std::string, double>> time_phases(
    const OneRun& run) {
  char log[] = "/tmp/zt-bench-phases-XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) return {};
  ::close(fd);
  std::vector<std::pair<std::string, double>> phases;
  try {
    run.set_up();
    long long started = 0, ended = 0;
    run_process(run.args, {std::string("ZT_PHASE_TIMES=") + log}, &started,
                &ended);
    std::FILE* in = std::fopen(log, "r");
    std::map<std::string, long long> values;
    char name[64];
    long long value = 0;
    while (in != nullptr && std::fscanf(in, "%63s %lld", name, &value) == 2)
      values[name] = value;
    if (in != nullptr) std::fclose(in);
    if (values.count("first") && values.count("last")) {
      const long long first = values["first"], last = values["last"];
      long long inside = 0;
      phases.push_back({"start", (first - started) / 1e6});
      const std::pair<const char*, const char*> kinds[] = {
          {"looking", "listing, lock, stat"},
          {"reading", "reading"},
          {"writing", "writing"},
          {"syncing", "syncs"},
          {"rechecking", "re-check"},
          {"renaming", "renames"}};
      for (const auto& [key, label] : kinds) {
        phases.push_back({label, values[key] / 1e6});
        inside += values[key];
      }
      phases.push_back({"own work", (last - first - inside) / 1e6});
      phases.push_back({"exit", (ended - last) / 1e6});
    }
  } catch (const std::exception&) {
    phases.clear();
  }
  ::unlink(log);
  return phases;
}

// For a job: its system calls beside each floor's, and one run of it by
// phase, e.g.
//   zt-sort rewriting 2000 reviews: 465 system calls (journal floor 80)
//     one run: start 0.61 ms, listing, lock, stat 0.20 ms, ... (4.21 ms)
inline void print_details(const OneRun& job, std::span<const OneRun> floors) {
  long calls = count_system_calls(job);
  std::printf("%s: ", job.label.c_str());
  if (calls < 0)
    std::printf("system calls not counted (no strace)");
  else
    std::printf("%ld system calls", calls);
  for (std::size_t i = 0; i < floors.size(); ++i) {
    long floor_calls = count_system_calls(floors[i]);
    if (floor_calls >= 0)
      std::printf("%s%s %ld", i == 0 ? " (" : ", ", floors[i].label.c_str(),
                  floor_calls);
    if (i + 1 == floors.size()) std::printf(")");
  }
  std::printf("\n");
  auto phases = time_phases(job);
  if (phases.empty()) return;
  double total = 0;
  std::printf("  one run:");
  for (std::size_t i = 0; i < phases.size(); ++i) {
    std::printf("%s %s %.2f ms", i == 0 ? "" : ",", phases[i].first.c_str(),
                phases[i].second);
    total += phases[i].second;
  }
  std::printf(" (%.2f ms)\n", total);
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
  std::string path = program_path(program);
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
  // elsewhere falls on the programs and the floors alike; a flag given
  // overrides it.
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

// A database of `records` reviews as people write them: titles, a few
// lines of text with commas, quotes and accented letters, the rest of the
// body blank; and the ten latest entries.
struct TextLikeDatabase {
  std::string review, index, title, latest;
};
inline TextLikeDatabase text_like_database(int records) {
  TextLikeDatabase db;
  db.review.reserve(std::size_t(records) * kReviewLength);
  const std::string words =
      "a review of some length, with words and commas, \"quotes\" and an "
      "accent or two: caf\x82, na\x8bve, \x90t\x82. ";
  for (int r = 1; r <= records; ++r) {
    std::string key = "K" + std::to_string(r);
    key.resize(kTitleLength, ' ');
    std::string record = key;
    auto field = [&](std::string text, int width) {
      text.resize(width, ' ');
      record += text;
    };
    field("Title of review " + std::to_string(r), 30);
    field("Film", 10);
    field("4", 1);
    field("Y", 1);
    field("E", 1);
    field("F", 2);
    field("A. Reviewer", kField8Width);
    field("1994-05-21", 10);
    for (int line = 0; line < kBodyFieldCount; ++line)
      field(line < 6 ? words.substr(line * 7 % 40) : "", kBodyFieldWidth);
    db.review += record;
    db.index += "F4 " + key;
    db.title += key;
  }
  for (int e = 1; e <= kLatestEntries; ++e) {
    std::string entry = "latest entry " + std::to_string(e);
    entry.resize(kLatestTextWidth, ' ');
    std::string number = " " + std::to_string(e * 900 + 7);
    db.latest +=
        entry + std::string(kLatestNumberWidth - number.size(), ' ') + number;
  }
  return db;
}

}  // namespace zt::bench

#endif  // ZT_BENCH_BENCH_SUPPORT_H_
