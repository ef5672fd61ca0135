// zt-fix on the largest database it takes (32767 reviews in the 3.00
// layout) in a real directory, as a whole process, against its floor
// (bench/floor.c) measured in the same run:
//
//   Convert:      zt-fix -y: record-by-record conversion into REVIEW.TMP
//                 and INDEX.TMP, syncs, and the safe replacement of
//                 REVIEW.ZTF and INDEX.ZTF.
//   FloorReplace: the same two files copied to new files, each synced,
//                 renamed over the originals, the directory synced.
//
// At the end it prints Convert / FloorReplace (goal: at most 1.0), and the
// peak resident size of the real zt-fix converting the same database.  The
// directory is made under $TMPDIR (or /tmp); point TMPDIR at the disk you
// care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "common/records.h"

namespace {

using namespace zt;
using namespace zt::bench;

constexpr int kRecords = 32767;
constexpr const char* kScratchPrefix = "zt-fix-bench";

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

// Every round starts from the same state: the old files just written and
// synced, outside the timing.
void put_old_files(const ScratchDirectory& dir, const OldDatabase& db) {
  write_synced(dir.file(kReviewFile), db.review);
  write_synced(dir.file(kIndexFile), db.index);
}

void BM_Convert(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  const OldDatabase db = make_old_database();
  for (auto _ : state) {
    put_old_files(dir, db);
    if (!time_process(state, {"zt-fix", "-y", dir.path()})) break;
  }
}

void BM_FloorReplace(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  const OldDatabase db = make_old_database();
  for (auto _ : state) {
    put_old_files(dir, db);
    if (!time_process(state,
                      {"bench_floor", "replace", dir.path(),
                       std::string(kReviewFile), std::string(kIndexFile)}))
      break;
  }
}

ZT_BENCHMARK_PROCESS(BM_FloorReplace, 3, 15);
ZT_BENCHMARK_PROCESS(BM_Convert, 3, 15);

const Goal kGoals[] = {
    {"BM_Convert", "zt-fix on " + std::to_string(kRecords) + " records",
     "BM_FloorReplace", "replacing the 2 files", 1.0, true},
};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "fix_bench", reporter))
    return status;
  print_ratios(reporter, kGoals);
  try {
    ScratchDirectory dir(kScratchPrefix);
    put_old_files(dir, make_old_database());
    print_peak_resident_size("zt-fix", dir.path(), "y",
                             "on " + std::to_string(kRecords) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fix_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
