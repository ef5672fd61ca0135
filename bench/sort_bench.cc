// zt-sort in a real directory, as a whole process, against its floors
// (bench/floor.c) measured in the same run:
//
//   SortRewrite/N:   N reviews (20, 200, 2000) with their keys in reverse
//                    order and two blank titles, so that every record
//                    moves, two are dropped and the ten entries of the
//                    latest list are renumbered: four files replaced.
//   FloorJournal/N:  the same four files copied to new files, each synced,
//                    a journal written and synced, the directory synced,
//                    the renames, the directory synced, the journal
//                    deleted: the least a replacement that survives a
//                    crash does.
//   FloorReplace/N:  the same without the journal: the least any
//                    replacement does.
//   SortInOrder:     2000 reviews already in order: the run that changes
//                    nothing.
//   SortVersion:     zt-sort --version: the program's own start-up.
//   FloorCatTitle:   TITLE.ZTF read and written to /dev/null, as cat does.
//
// At the end it prints the ratios against their goals (the rewrite at most
// 1.0 x the journal floor at every size and 1.15 x the plain floor at 2000
// reviews; the run with nothing to do at most 1.1 x zt-sort --version),
// each job's system calls beside its floors', one run of each job by
// phase, and the peak resident size of zt-sort rewriting 2000 reviews.
// The directory is made under $TMPDIR (or /tmp); point TMPDIR at the disk
// you care about.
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

constexpr const char* kScratchPrefix = "zt-sort-bench";
constexpr int kSizes[] = {20, 200, kMaxReviews};

struct Database {
  std::string review, index, title, latest;
};

// `reviews` reviews; with `rewrite`, their keys in reverse order and the
// titles of the third and of the third last blank.
Database make_database(int reviews, bool rewrite) {
  Database db;
  for (int r = 1; r <= reviews; ++r) {
    std::string rec = "review " + std::to_string(r) + " ";
    while (static_cast<int>(rec.size()) < kReviewLength) rec += "text ";
    rec.resize(kReviewLength);
    db.review += rec;
    std::string idx = "I" + std::to_string(r % 100);
    idx.resize(kIndexLength, ' ');
    db.index += idx;
    char key[16];
    std::snprintf(key, sizeof key, "K%07d", rewrite ? reviews - r + 1 : r);
    std::string title = key;
    title.resize(kTitleLength, ' ');
    if (rewrite && (r == 3 || r == reviews - 2))
      title.assign(kTitleLength, ' ');
    db.title += title;
  }
  for (int e = 1; e <= kLatestEntries; ++e) {
    std::string entry(kLatestTextWidth, 'L');
    std::string number = number_text((e * 7 - 1) % reviews + 1);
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

std::vector<std::string> floor_args(const char* mode,
                                    const ScratchDirectory& dir) {
  std::vector<std::string> args = {"bench_floor", mode, dir.path()};
  args.insert(args.end(), kDataFiles.begin(), kDataFiles.end());
  return args;
}

// Each round from the rewrite's database, written outside the timing.
void replace_rounds(benchmark::State& state, const char* floor_mode) {
  ScratchDirectory dir(kScratchPrefix);
  const Database db =
      make_database(static_cast<int>(state.range(0)), /*rewrite=*/true);
  const std::vector<std::string> args =
      floor_mode ? floor_args(floor_mode, dir)
                 : std::vector<std::string>{"zt-sort", dir.path()};
  for (auto _ : state) {
    put_database(dir, db);
    if (!time_process(state, args)) break;
  }
}

void BM_SortRewrite(benchmark::State& state) { replace_rounds(state, nullptr); }
void BM_FloorJournal(benchmark::State& state) {
  replace_rounds(state, "replace-journal");
}
void BM_FloorReplace(benchmark::State& state) {
  replace_rounds(state, "replace");
}

void BM_SortInOrder(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  put_database(dir, make_database(kMaxReviews, /*rewrite=*/false));
  for (auto _ : state) {
    if (!time_process(state, {"zt-sort", dir.path()})) break;
  }
}

void BM_SortVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (!time_process(state, {"zt-sort", "--version"})) break;
  }
}

void BM_FloorCatTitle(benchmark::State& state) {
  ScratchDirectory dir(kScratchPrefix);
  put_database(dir, make_database(kMaxReviews, /*rewrite=*/false));
  for (auto _ : state) {
    if (!time_process(state, {"bench_floor", "cat", dir.file("TITLE.ZTF")}))
      break;
  }
}

ZT_BENCHMARK_PROCESS(BM_FloorJournal, 5, 15)->Arg(20)->Arg(200)->Arg(2000);
ZT_BENCHMARK_PROCESS(BM_SortRewrite, 5, 15)->Arg(20)->Arg(200)->Arg(2000);
ZT_BENCHMARK_PROCESS(BM_FloorReplace, 5, 15)->Arg(2000);
ZT_BENCHMARK_PROCESS(BM_SortVersion, 10, 15);
ZT_BENCHMARK_PROCESS(BM_SortInOrder, 10, 15);
ZT_BENCHMARK_PROCESS(BM_FloorCatTitle, 10, 15);

std::vector<Goal> goals() {
  std::vector<Goal> all;
  for (int n : kSizes) {
    const std::string size = std::to_string(n);
    all.push_back({"BM_SortRewrite/" + size,
                   "zt-sort rewriting " + size + " reviews",
                   "BM_FloorJournal/" + size, "the journal floor", 1.0, true});
  }
  all.push_back({"BM_SortRewrite/2000", "zt-sort rewriting 2000 reviews",
                 "BM_FloorReplace/2000", "the plain floor", 1.15, true});
  all.push_back({"BM_SortInOrder", "zt-sort with nothing to do",
                 "BM_SortVersion", "zt-sort --version", 1.1, true});
  all.push_back({"BM_SortInOrder", "zt-sort with nothing to do",
                 "BM_FloorCatTitle", "cat TITLE.ZTF", 0, true});
  all.push_back({"BM_SortVersion", "zt-sort --version", "BM_FloorCatTitle",
                 "cat TITLE.ZTF", 0, true});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "sort_bench", reporter))
    return status;
  try {
    print_ratios(reporter, goals(), /*label_width=*/30);
    ScratchDirectory dir(kScratchPrefix);
    for (int n : kSizes) {
      const Database db = make_database(n, /*rewrite=*/true);
      auto set_up = [&] { put_database(dir, db); };
      const OneRun floors[] = {
          {"journal floor", set_up, floor_args("replace-journal", dir)},
          {"plain floor", set_up, floor_args("replace", dir)}};
      print_details({"zt-sort rewriting " + std::to_string(n) + " reviews",
                     set_up,
                     {"zt-sort", dir.path()}},
                    floors);
    }
    const Database in_order = make_database(kMaxReviews, /*rewrite=*/false);
    auto set_up = [&] { put_database(dir, in_order); };
    const OneRun version[] = {
        {"zt-sort --version", [] {}, {"zt-sort", "--version"}}};
    print_details(
        {"zt-sort with nothing to do", set_up, {"zt-sort", dir.path()}},
        version);
    put_database(dir, make_database(kMaxReviews, /*rewrite=*/true));
    print_peak_resident_size("zt-sort", dir.path(), "",
                             "on " + std::to_string(kMaxReviews) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sort_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
