// zt-sort on a full database (2000 reviews) in a real directory, as a
// whole process, against its floors (bench/floor.c) measured in the same
// run:
//
//   SortReversed:  every key out of place, so every record moves and the
//                  latest list is renumbered: four files replaced.
//   FloorReplace:  the same four files copied to new files, each synced,
//                  renamed over the originals, the directory synced.
//   SortInOrder:   keys already in order: the run that changes nothing.
//   FloorCatTitle: TITLE.ZTF read and written to /dev/null, as cat does.
//
// At the end it prints SortReversed / FloorReplace (goal: at most 1.0) and
// SortInOrder / FloorCatTitle (goal: at most 1.5), and the peak resident
// size of the real zt-sort on the reversed database.  The directory is made
// under $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/numbers.h"
#include "common/records.h"

namespace {

using namespace zt;
using namespace zt::bench;

constexpr int kReviews = kMaxReviews;
constexpr const char* kScratchPrefix = "zt-sort-bench";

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

const std::vector<std::string> kDataFiles = {"REVIEW.ZTF", "INDEX.ZTF",
                                             "TITLE.ZTF", "LATEST.ZTF"};

void BM_SortReversed(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  const Database db = make_database(/*reversed=*/true);
  for (auto _ : state) {
    put_database(dir, db);
    if (!time_process(state, {"zt-sort", dir.path()})) break;
  }
}

void BM_FloorReplace(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  const Database db = make_database(/*reversed=*/true);
  std::vector<std::string> args = {"bench_floor", "replace", dir.path()};
  args.insert(args.end(), kDataFiles.begin(), kDataFiles.end());
  for (auto _ : state) {
    put_database(dir, db);
    if (!time_process(state, args)) break;
  }
}

void BM_SortInOrder(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  put_database(dir, make_database(/*reversed=*/false));
  for (auto _ : state) {
    if (!time_process(state, {"zt-sort", dir.path()})) break;
  }
}

void BM_FloorCatTitle(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  put_database(dir, make_database(/*reversed=*/false));
  for (auto _ : state) {
    if (!time_process(state, {"bench_floor", "cat", dir.file("TITLE.ZTF")}))
      break;
  }
}

ZT_BENCHMARK_PROCESS(BM_FloorReplace, 5, 15);
ZT_BENCHMARK_PROCESS(BM_SortReversed, 5, 15);
ZT_BENCHMARK_PROCESS(BM_FloorCatTitle, 10, 15);
ZT_BENCHMARK_PROCESS(BM_SortInOrder, 10, 15);

const Goal kGoals[] = {
    {"BM_SortReversed", "zt-sort rewriting 2000 reviews", "BM_FloorReplace",
     "replacing the 4 files", 1.0, true},
    {"BM_SortInOrder", "zt-sort with nothing to do", "BM_FloorCatTitle",
     "cat TITLE.ZTF", 1.5, true},
};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "sort_bench", reporter))
    return status;
  print_ratios(reporter, kGoals, /*label_width=*/30);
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
