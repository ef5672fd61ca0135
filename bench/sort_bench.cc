// zt-sort on a full database (2000 reviews) in a real directory, against
// copying and syncing the same three files with plain read/write/fsync.
//
//   SortReversed: every key out of place, so every record moves.
//   SortInOrder:  keys already in order: the run that changes nothing.
//   CopyAndSync:  REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF copied to new files,
//                 each synced, which is the least a safe rewrite must do.
//
// At the end it prints SortReversed / CopyAndSync (goal: at most 1.2) and
// SortInOrder / CopyAndSync (goal: under 0.2).  The directory is made under
// $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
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

// The copy the rewrite is measured against: each file copied over an
// existing one of the same size, as copying the sorted files over the data
// files would do, and synced.  Truncating the old copy frees its blocks
// just as replacing a data file by rename does.
void copy_and_sync(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) die("open " + from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

void BM_CopyAndSync(benchmark::State& state) {
  ScratchDirectory dir;
  put_database(dir, make_database(/*reversed=*/true));
  const char* names[] = {"REVIEW", "INDEX", "TITLE"};
  auto copy_all = [&] {
    for (const char* name : names)
      copy_and_sync(dir.file(std::string(name) + ".ZTF"),
                    dir.file(std::string(name) + ".CPY"));
  };
  copy_all();  // the files copied over from the first timed copy on
  for (auto _ : state) copy_all();
}

// Disk timings wander from run to run: the ratios are taken from medians.
#define ZT_SORT_BENCHMARK(name)       \
  BENCHMARK(name)                     \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(7)                \
      ->ReportAggregatesOnly(true)
ZT_SORT_BENCHMARK(BM_CopyAndSync);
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
    double copy = time_of("BM_CopyAndSync");
    if (copy <= 0) return;
    auto ratio = [&](const char* name, const char* label, double goal,
                     const char* relation) {
      double t = time_of(name);
      if (t <= 0) return;
      std::printf("%-34s %6.3f x copy (goal %s %.1f): %s\n", label, t / copy,
                  relation, goal,
                  (relation[0] == '<' && relation[1] == '=' ? t / copy <= goal
                                                            : t / copy < goal)
                      ? "met"
                      : "MISSED");
    };
    ratio("BM_SortReversed", "rewrite of 2000 reversed reviews", 1.2, "<=");
    ratio("BM_SortInOrder", "run that finds them in order", 0.2, "<");
  }

 private:
  std::map<std::string, double> seconds_;  // in the benchmarks' unit
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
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
