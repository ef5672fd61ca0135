// zt-sort on a full database (2000 reviews) in a real directory, against
// copying and syncing the same three files with plain read/write/fsync.
//
//   SortReversed: every key out of place, so every record moves.
//   SortInOrder:  keys already in order: the run that changes nothing.
//   CopyToNewFiles, CopyOverFiles: REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF
//                 copied with read/write and each synced, to new files that
//                 then take the place of the earlier copies, or over the
//                 earlier copies (bench_support.h, copy_beside).
//
// At the end it prints, against each copy, SortReversed / copy (goal: at
// most 1.0) and SortInOrder / copy (goal: under 0.2), and the peak resident
// size of the real zt-sort on the reversed database.  The directory is made
// under $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstddef>
#include <cstdio>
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
// and written in 64 KiB pieces and synced.
void copy_database(benchmark::State& state, bool over_earlier) {
  ScratchDirectory dir(kScratchPrefix);
  put_database(dir, make_database(/*reversed=*/true));
  const std::string_view names[] = {kReviewFile, kIndexFile, kTitleFile};
  copy_beside(dir, names, over_earlier, kCopyBuffer);
  for (auto _ : state) copy_beside(dir, names, over_earlier, kCopyBuffer);
}

void BM_CopyToNewFiles(benchmark::State& state) { copy_database(state, false); }
void BM_CopyOverFiles(benchmark::State& state) { copy_database(state, true); }

ZT_BENCHMARK_ON_DISK(BM_CopyToNewFiles, 7);
ZT_BENCHMARK_ON_DISK(BM_CopyOverFiles, 7);
ZT_BENCHMARK_ON_DISK(BM_SortReversed, 7);
ZT_BENCHMARK_ON_DISK(BM_SortInOrder, 7);

const Goal kGoals[] = {
    {"BM_SortReversed", "rewrite of 2000 reversed reviews", 1.0, true},
    {"BM_SortInOrder", "run that finds them in order", 0.2, false},
};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "sort_bench", reporter))
    return status;
  print_ratios(reporter, kGoals, kFileCopies, /*label_width=*/33);
  try {
    ScratchDirectory dir(kScratchPrefix);
    put_database(dir, make_database(/*reversed=*/true));
    print_peak_resident_size("zt-sort", dir.path(), "",
                             "on " + std::to_string(kReviews) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sort_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
