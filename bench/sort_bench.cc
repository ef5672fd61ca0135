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

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "common/records.h"
#include "common/runtime.h"
#include "sort/sort_program.h"

namespace {

using namespace zt;
using namespace zt::bench;

constexpr int kReviews = kMaxReviews;
constexpr const char* kScratchPrefix = "zt-sort-bench";
constexpr std::size_t kCopyBuffer = 64 * 1024;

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
  ScratchDirectory dir(kScratchPrefix);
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
  ScratchDirectory dir(kScratchPrefix);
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
void copy_database(benchmark::State& state, bool over_existing) {
  ScratchDirectory dir(kScratchPrefix);
  put_database(dir, make_database(/*reversed=*/true));
  const char* names[] = {"REVIEW", "INDEX", "TITLE"};
  auto copy_all = [&] {
    for (const char* name : names)
      copy_and_sync(dir.file(std::string(name) + ".ZTF"),
                    dir.file(std::string(name) + ".CPY"),
                    over_existing ? O_TRUNC : O_EXCL, kCopyBuffer);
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

ZT_BENCHMARK_ON_DISK(BM_CopyToNewFiles, 7);
ZT_BENCHMARK_ON_DISK(BM_CopyOverFiles, 7);
ZT_BENCHMARK_ON_DISK(BM_SortReversed, 7);
ZT_BENCHMARK_ON_DISK(BM_SortInOrder, 7);

const Goal kGoals[] = {
    {"BM_SortReversed", "rewrite of 2000 reversed reviews", 1.2, true},
    {"BM_SortInOrder", "run that finds them in order", 0.2, false},
};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "sort_bench", reporter))
    return status;
  print_ratios(reporter, kGoals, kFileCopies, /*label_width=*/33);
  benchmark::Shutdown();
  return 0;
}
