// zt-fix on the largest database it takes (32767 reviews in the 3.00
// layout) in a real directory, against copying and syncing the same two
// files with plain read/write/fsync.
//
//   Convert:      the whole run after the "y": record-by-record conversion
//                 into REVIEW.TMP and INDEX.TMP, syncs, and the safe
//                 replacement of REVIEW.ZTF and INDEX.ZTF.
//   CopyToNewFiles, CopyOverFiles: REVIEW.ZTF and INDEX.ZTF copied with
//                 read/write and each synced, the least any rewrite of the
//                 two files must do: to new files that then take the place
//                 of the earlier copies (their blocks freed when they go, as
//                 the conversion's rename frees the old data file's), or
//                 over the earlier copies (truncating frees their blocks
//                 first).
//
// At the end it prints Convert / copy for each copy (goal: at most 1.2).
// The directory is made under $TMPDIR (or /tmp); point TMPDIR at the disk
// you care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "fix/fix_program.h"

namespace {

using namespace zt;

constexpr int kRecords = 32767;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class TempDirectory {
 public:
  TempDirectory() {
    const char* base = getenv("TMPDIR");
    std::string name =
        std::string(base && *base ? base : "/tmp") + "/zt-fix-bench-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) fail("mkdtemp");
    path_ = name;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

// The old files, written and synced outside the timed part, so that only
// the conversion's own writing is measured.
void write_file(const std::string& path, const std::string& data) {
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

struct OldDatabase {
  std::string review, index;
};

OldDatabase make_old_database() {
  OldDatabase db;
  db.review.reserve(std::size_t{kRecords} * kOldReviewLength);
  for (int r = 1; r <= kRecords; ++r) {
    std::string record = "K" + std::to_string(r) + " review ";
    while (static_cast<int>(record.size()) < kOldReviewLength)
      record += "words of the review ";
    record.resize(kOldReviewLength);
    db.review += record;
    std::string index = "I" + std::to_string(r % 10) + std::to_string(r);
    index.resize(kOldIndexLength, ' ');
    db.index += index;
  }
  return db;
}

// Both benchmarks start each round from the same state: the old files just
// written and synced, outside the timed part.
void put_old_files(const TempDirectory& dir, const OldDatabase& db,
                   benchmark::State& state) {
  state.PauseTiming();
  write_file(dir.file(kReviewFile), db.review);
  write_file(dir.file(kIndexFile), db.index);
  state.ResumeTiming();
}

void count_bytes(benchmark::State& state, const OldDatabase& db) {
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<std::int64_t>(db.review.size() + db.index.size()));
}

void BM_Convert(benchmark::State& state) {
  TempDirectory dir;
  const OldDatabase db = make_old_database();
  for (auto _ : state) {
    put_old_files(dir, db, state);
    PosixFileSystem fs(dir.path());
    ScreenModel screen;  // a terminal: the record number is shown
    ScriptedKeyboard keys({"y"});
    std::ostringstream errors;
    Runtime rt(fs, screen, keys, errors);
    if (run_fix(rt, FixOptions{}) != kExitDone) {
      state.SkipWithError(("zt-fix failed: " + errors.str()).c_str());
      break;
    }
  }
  count_bytes(state, db);
}

void copy_and_sync(const std::string& from, const std::string& to,
                   int open_flags) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) fail("open " + from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | open_flags, 0644);
  if (out < 0) fail("open " + to);
  std::vector<char> buffer(256 * 1024);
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

void copy_database(benchmark::State& state, bool over_earlier) {
  TempDirectory dir;
  const OldDatabase db = make_old_database();
  const std::pair<std::string_view, std::string> copies[] = {
      {kReviewFile, "REVIEW.CPY"}, {kIndexFile, "INDEX.CPY"}};
  auto copy_both = [&] {
    for (const auto& [name, copy] : copies) {
      if (over_earlier) {
        copy_and_sync(dir.file(name), dir.file(copy), O_TRUNC);
      } else {
        copy_and_sync(dir.file(name), dir.file("NEW.CPY"), O_EXCL);
        if (::rename(dir.file("NEW.CPY").c_str(), dir.file(copy).c_str()) != 0)
          fail("rename");
      }
    }
  };
  write_file(dir.file(kReviewFile), db.review);
  write_file(dir.file(kIndexFile), db.index);
  copy_both();  // so that every timed copy has an earlier one to replace
  for (auto _ : state) {
    put_old_files(dir, db, state);
    copy_both();
  }
  count_bytes(state, db);
}

void BM_CopyToNewFiles(benchmark::State& state) { copy_database(state, false); }
void BM_CopyOverFiles(benchmark::State& state) { copy_database(state, true); }

// Disk timings wander from run to run: the ratio is taken from medians,
// with the repetitions of the two benchmarks interleaved (see main).
#define ZT_FIX_BENCHMARK(name)        \
  BENCHMARK(name)                     \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(9)                \
      ->ReportAggregatesOnly(true)
ZT_FIX_BENCHMARK(BM_CopyToNewFiles);
ZT_FIX_BENCHMARK(BM_CopyOverFiles);
ZT_FIX_BENCHMARK(BM_Convert);

// Notes each benchmark's median real time (or its single run's, without
// repetitions) for the ratio.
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

  double time_of(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> median_, single_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved at random, so that a spell of disk traffic from
  // elsewhere falls on both benchmarks alike; a flag given overrides it.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fix_bench: %s\n", e.what());
    return 1;
  }
  double convert = reporter.time_of("BM_Convert");
  const std::pair<const char*, const char*> copies[] = {
      {"BM_CopyToNewFiles", "copy to new files"},
      {"BM_CopyOverFiles", "copy over the old files"},
  };
  for (const auto& [name, label] : copies) {
    double copy = reporter.time_of(name);
    if (copy <= 0 || convert <= 0) continue;
    double ratio = convert / copy;
    std::printf("conversion of %d reviews %6.3f x %-24s (goal <= 1.2): %s\n",
                kRecords, ratio, label, ratio <= 1.2 ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
