// zt-sort on a full database (2000 reviews) in a real directory, against
// copying and syncing the same three files with plain read/write/fsync.
//
//   SortReversed: every key out of place, so every record moves.
//   SortInOrder:  keys already in order: the run that changes nothing.
//   CopyToNewFiles, CopyOverFiles: REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF
//                 copied with read/write and each synced, to new files or
//                 over old copies of the same size.
//
// At the end it prints, against each copy, SortReversed / copy (goal: at
// most 1.2) and SortInOrder / copy (goal: under 0.2).  The directory is made
// under $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "sort/sort_program.h"

namespace {

using namespace zt;

constexpr int kReviews = kMaxReviews;

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/zt-sort-bench-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) die("mkdtemp");
    path_ = path.data();
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_synced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("open " + path);
  if (::write(fd, data.data(), data.size()) !=
      static_cast<ssize_t>(data.size()))
    die("write " + path);
  // Synced now, so that writing the fixture back does not land in the
  // timed part.
  if (::fsync(fd) != 0) die("fsync " + path);
  ::close(fd);
}

// Title key of review r (from 1) when the keys run in reverse order.
std::string key_for(int r, bool reversed) {
  char key[kTitleLength + 1];
  std::snprintf(key, sizeof key, "K%07d", reversed ? kReviews - r + 1 : r);
  return key;
}

struct Database {
  std::string review, index, title, latest;
};

Database make_database(bool reversed) {
  Database db;
  for (int r = 1; r <= kReviews; ++r) {
    std::string rec = "review " + std::to_string(r) + " ";
    while (static_cast<int>(rec.size()) < kReviewLength) rec += "text ";
    rec.resize(kReviewLength);
    db.review += rec;
    std::string idx = "I" + std::to_string(r % 100);
    idx.resize(kIndexLength, ' ');
    db.index += idx;
    db.title += key_for(r, reversed);
  }
  for (int e = 1; e <= kLatestEntries; ++e) {
    std::string entry(kLatestTextWidth, 'L');
    std::string number = number_text(e * 7);
    entry += std::string(kLatestNumberWidth - number.size(), ' ') + number;
    db.latest += entry;
  }
  return db;
}

void put_database(const ScratchDirectory& dir, const Database& db) {
  write_synced(dir.file("REVIEW.ZTF"), db.review);
  write_synced(dir.file("INDEX.ZTF"), db.index);
  write_synced(dir.file("TITLE.ZTF"), db.title);
  write_synced(dir.file("LATEST.ZTF"), db.latest);
}

int sort_directory(const ScratchDirectory& dir) {
  PosixFileSystem fs(dir.path());
  ScreenModel screen;
  ScriptedKeyboard keys;
  std::ostringstream errors;
  Runtime rt(fs, screen, keys, errors);
  return run_sort(rt);
}

void BM_SortReversed(benchmark::State& state) {
  ScratchDirectory dir;
  const Database db = make_database(/*reversed=*/true);
  for (auto _ : state) {
    state.PauseTiming();
    put_database(dir, db);
    state.ResumeTiming();
    if (sort_directory(dir) != kExitDone) {
      state.SkipWithError("zt-sort failed");
      break;
    }
  }
}

void BM_SortInOrder(benchmark::State& state) {
  ScratchDirectory dir;
  put_database(dir, make_database(/*reversed=*/false));
  for (auto _ : state) {
    if (sort_directory(dir) != kExitDone) {
      state.SkipWithError("zt-sort failed");
      break;
    }
  }
}

// The copies the rewrite is measured against: each of the three files read
// and written in 64 KiB pieces and synced, either to a new file or over an
// existing one of the same size (as copying the sorted files over the data
// files would do; truncating frees the old blocks, as replacing a data file
// by rename does).
void copy_and_sync(const std::string& from, const std::string& to,
                   int open_flags) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) die("open " + from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | open_flags, 0644);
  if (out < 0) die("open " + to);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) die("read " + from);
    if (n == 0) break;
    if (::write(out, buffer, n) != n) die("write " + to);
  }
  if (::fsync(out) != 0) die("fsync " + to);
  ::close(out);
  ::close(in);
}

void copy_database(benchmark::State& state, bool over_existing) {
  ScratchDirectory dir;
  put_database(dir, make_database(/*reversed=*/true));
  const char* names[] = {"REVIEW", "INDEX", "TITLE"};
  auto copy_all = [&] {
    for (const char* name : names)
      copy_and_sync(dir.file(std::string(name) + ".ZTF"),
                    dir.file(std::string(name) + ".CPY"),
                    over_existing ? O_TRUNC : O_EXCL);
  };
  if (over_existing) copy_all();  // something to copy over from the start
  for (auto _ : state) {
    if (!over_existing) {
      state.PauseTiming();
      for (const char* name : names)
        std::filesystem::remove(dir.file(std::string(name) + ".CPY"));
      state.ResumeTiming();
    }
    copy_all();
  }
}

void BM_CopyToNewFiles(benchmark::State& state) { copy_database(state, false); }
void BM_CopyOverFiles(benchmark::State& state) { copy_database(state, true); }

// Disk timings wander from run to run: the ratios are taken from medians.
#define ZT_SORT_BENCHMARK(name)       \
  BENCHMARK(name)                     \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(7)                \
      ->ReportAggregatesOnly(true)
ZT_SORT_BENCHMARK(BM_CopyToNewFiles);
ZT_SORT_BENCHMARK(BM_CopyOverFiles);
ZT_SORT_BENCHMARK(BM_SortReversed);
ZT_SORT_BENCHMARK(BM_SortInOrder);

// Keeps the median real time of each benchmark (the mean of a single run
// when repetitions are turned off) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      std::string name = run.run_name.function_name;
      if (!median && medians_.count(name)) continue;
      seconds_[name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    auto time_of = [&](const char* name) {
      auto it = seconds_.find(name);
      return it == seconds_.end() ? 0.0 : it->second;
    };
    struct Goal {
      const char* benchmark;
      const char* label;
      double ratio;
      bool inclusive;
    };
    const Goal goals[] = {
        {"BM_SortReversed", "rewrite of 2000 reversed reviews", 1.2, true},
        {"BM_SortInOrder", "run that finds them in order", 0.2, false},
    };
    const std::pair<const char*, const char*> copies[] = {
        {"BM_CopyToNewFiles", "copy to new files"},
        {"BM_CopyOverFiles", "copy over the old files"},
    };
    for (const auto& [copy_name, copy_label] : copies) {
      double copy = time_of(copy_name);
      if (copy <= 0) continue;
      for (const Goal& goal : goals) {
        double t = time_of(goal.benchmark);
        if (t <= 0) continue;
        double ratio = t / copy;
        bool met = goal.inclusive ? ratio <= goal.ratio : ratio < goal.ratio;
        std::printf("%-33s %6.3f x %-24s (goal %s %.1f): %s\n", goal.label,
                    ratio, copy_label, goal.inclusive ? "<=" : "<", goal.ratio,
                    met ? "met" : "MISSED");
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;  // in the benchmarks' unit
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the copies and of the sorts take turns, so that a
  // spell of slow disk does not fall on one side alone.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sort_bench: %s\n", e.what());
    return 1;
  }
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
