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
// At the end it prints Convert / copy for each copy (goal: at most 1.0), and
// the peak resident size of the real zt-fix converting the same database.
// The directory is made under $TMPDIR (or /tmp); point TMPDIR at the disk
// you care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/bench_support.h"
#include "common/records.h"
#include "common/runtime.h"
#include "fix/fix_program.h"

namespace {

using namespace zt;
using namespace zt::bench;

constexpr int kRecords = 32767;
constexpr const char* kScratchPrefix = "zt-fix-bench";
constexpr std::size_t kCopyBuffer = 256 * 1024;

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
void put_old_files(const ScratchDirectory& dir, const OldDatabase& db,
                   benchmark::State& state) {
  state.PauseTiming();
  write_synced(dir.file(kReviewFile), db.review);
  write_synced(dir.file(kIndexFile), db.index);
  state.ResumeTiming();
}

void count_bytes(benchmark::State& state, const OldDatabase& db) {
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<std::int64_t>(db.review.size() + db.index.size()));
}

void BM_Convert(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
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

void copy_database(benchmark::State& state, bool over_earlier) {
  ScratchDirectory dir(kScratchPrefix);
  const OldDatabase db = make_old_database();
  const std::string_view names[] = {kReviewFile, kIndexFile};
  write_synced(dir.file(kReviewFile), db.review);
  write_synced(dir.file(kIndexFile), db.index);
  copy_beside(dir, names, over_earlier, kCopyBuffer);
  for (auto _ : state) {
    put_old_files(dir, db, state);
    copy_beside(dir, names, over_earlier, kCopyBuffer);
  }
  count_bytes(state, db);
}

void BM_CopyToNewFiles(benchmark::State& state) { copy_database(state, false); }
void BM_CopyOverFiles(benchmark::State& state) { copy_database(state, true); }

ZT_BENCHMARK_ON_DISK(BM_CopyToNewFiles, 9);
ZT_BENCHMARK_ON_DISK(BM_CopyOverFiles, 9);
ZT_BENCHMARK_ON_DISK(BM_Convert, 9);

const Goal kGoals[] = {
    {"BM_Convert", "conversion of " + std::to_string(kRecords) + " reviews",
     1.0, true},
};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "fix_bench", reporter))
    return status;
  print_ratios(reporter, kGoals, kFileCopies);
  try {
    ScratchDirectory dir(kScratchPrefix);
    {
      const OldDatabase db = make_old_database();
      write_synced(dir.file(kReviewFile), db.review);
      write_synced(dir.file(kIndexFile), db.index);
    }
    print_peak_resident_size("zt-fix", dir.path(), "y",
                             "on " + std::to_string(kRecords) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fix_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
