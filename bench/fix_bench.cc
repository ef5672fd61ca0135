// zt-fix converting a database in the 3.00 layout in a real directory, as a
// whole process, against its floors (bench/floor.c) measured in the same
// run:
//
//   Convert/N:       zt-fix -y on N records (100, 3000, and 32767, the
//                    most it takes): record-by-record conversion into
//                    REVIEW.TMP and INDEX.TMP, syncs, and the safe
//                    replacement of REVIEW.ZTF and INDEX.ZTF.
//   FloorJournal/N:  the same two files copied to new files, each synced,
//                    a journal written and synced, the directory synced,
//                    the renames, the directory synced, the journal
//                    deleted: the least a replacement that survives a
//                    crash does.
//   FloorReplace/N:  the same without the journal.
//
// At the end it prints the ratios against their goals (at most 1.0 x the
// journal floor at every size, 1.1 x the plain floor at 32767 records),
// each size's system calls beside its floors', one run by phase, and the
// peak resident size of zt-fix converting 32767 records.  The directory is
// made under $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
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

constexpr int kMostRecords = 32767;
constexpr int kSizes[] = {100, 3000, kMostRecords};
constexpr const char* kScratchPrefix = "zt-fix-bench";

struct OldDatabase {
  std::string review, index;
};

OldDatabase make_old_database(int records) {
  OldDatabase db;
  db.review.reserve(std::size_t(records) * kOldReviewLength);
  for (int r = 1; r <= records; ++r) {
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

std::vector<std::string> floor_args(const char* mode,
                                    const ScratchDirectory& dir) {
  return {"bench_floor", mode, dir.path(), std::string(kReviewFile),
          std::string(kIndexFile)};
}

void rounds(benchmark::State& state, const char* floor_mode) {
  ScratchDirectory dir(kScratchPrefix);
  const OldDatabase db = make_old_database(static_cast<int>(state.range(0)));
  const std::vector<std::string> args =
      floor_mode ? floor_args(floor_mode, dir)
                 : std::vector<std::string>{"zt-fix", "-y", dir.path()};
  for (auto _ : state) {
    put_old_files(dir, db);
    if (!time_process(state, args)) break;
  }
}

void BM_Convert(benchmark::State& state) { rounds(state, nullptr); }
void BM_FloorJournal(benchmark::State& state) {
  rounds(state, "replace-journal");
}
void BM_FloorReplace(benchmark::State& state) { rounds(state, "replace"); }

ZT_BENCHMARK_PROCESS(BM_FloorJournal, 3, 15)
    ->Arg(100)
    ->Arg(3000)
    ->Arg(kMostRecords);
ZT_BENCHMARK_PROCESS(BM_Convert, 3, 15)->Arg(100)->Arg(3000)->Arg(kMostRecords);
ZT_BENCHMARK_PROCESS(BM_FloorReplace, 3, 15)->Arg(kMostRecords);

std::vector<Goal> goals() {
  std::vector<Goal> all;
  for (int n : kSizes) {
    const std::string size = std::to_string(n);
    all.push_back({"BM_Convert/" + size, "zt-fix on " + size + " records",
                   "BM_FloorJournal/" + size, "the journal floor", 1.0, true});
  }
  const std::string most = std::to_string(kMostRecords);
  all.push_back({"BM_Convert/" + most, "zt-fix on " + most + " records",
                 "BM_FloorReplace/" + most, "the plain floor", 1.1, true});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "fix_bench", reporter))
    return status;
  try {
    print_ratios(reporter, goals(), /*label_width=*/26);
    ScratchDirectory dir(kScratchPrefix);
    for (int n : kSizes) {
      const OldDatabase db = make_old_database(n);
      auto set_up = [&] { put_old_files(dir, db); };
      const OneRun floors[] = {
          {"journal floor", set_up, floor_args("replace-journal", dir)},
          {"plain floor", set_up, floor_args("replace", dir)}};
      print_details({"zt-fix on " + std::to_string(n) + " records",
                     set_up,
                     {"zt-fix", "-y", dir.path()}},
                    floors);
    }
    put_old_files(dir, make_old_database(kMostRecords));
    print_peak_resident_size("zt-fix", dir.path(), "y",
                             "on " + std::to_string(kMostRecords) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fix_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
