// zt-export on the largest database the programs count (32767 text-like
// reviews in the 4.00 layout) in a real directory, as a whole process
// writing into a new file, against its floors (bench/floor.c) measured in
// the same run:
//
//   ExportJsonLines, ExportCsv: zt-export --output, the output removed
//                before each round (outside the timing): a new file, written
//                to a temporary beside it, synced and renamed into place.
//   FloorJsonLines, FloorCsv: REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and
//                LATEST.ZTF read once, then as many bytes as that export
//                writes written into a new file beside the output, synced,
//                renamed over the output, and the directory synced: the
//                least a write does that a power cut cannot undo once done.
//
// The files come from the page cache, as they do right after they were
// written.  At the end it prints each export / its floor (goal: at most
// 1.5), and the peak resident size of the real zt-export on the same
// database.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/records.h"

namespace {

using namespace zt;
using namespace zt::bench;

constexpr int kRecords = 32767;

// Reviews as people write them: short fields, a title, some lines of text
// and the rest of the body blank, a few letters above 127.
class Database {
 public:
  Database() : dir_("zt-export-bench") {
    const auto [review, index, title, latest] = text_like_database(kRecords);
    write_synced(dir_.file(kReviewFile), review);
    write_synced(dir_.file(kIndexFile), index);
    write_synced(dir_.file(kTitleFile), title);
    write_synced(dir_.file(kLatestFile), latest);
  }
  const ScratchDirectory& dir() const { return dir_; }

 private:
  ScratchDirectory dir_;
};

const Database& database() {
  static const Database db;
  return db;
}

constexpr const char* kFormats[] = {"--format=jsonl", "--format=csv"};

// Where the exports go: outside the database directory, which zt-export
// refuses to write in.
const ScratchDirectory& output_directory() {
  static const ScratchDirectory dir("zt-export-bench-output");
  return dir;
}

std::string output_file(int format) {
  return output_directory().file(format == 0 ? "out.jsonl" : "out.csv");
}

std::vector<std::string> export_args(int format) {
  return {"zt-export", kFormats[format], "--output=" + output_file(format),
          database().dir().path()};
}

// Before each round, outside the timing: the last round's output deleted,
// and its deletion on the disk, so that the next sync (the export's) does
// not carry the freeing of the old blocks.
void remove_output(int format) {
  ::unlink(output_file(format).c_str());
  int dir = ::open(output_directory().path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) fail("open " + output_directory().path());
  if (::fsync(dir) != 0) fail("fsync " + output_directory().path());
  ::close(dir);
}

void export_database(benchmark::State& state, int format) {
  for (auto _ : state) {
    remove_output(format);
    if (!time_process(state, export_args(format))) break;
  }
  remove_output(format);
}

// How many bytes the export writes, for its floor to write as many.
std::string output_bytes(int format) {
  remove_output(format);
  run_process(export_args(format));
  std::string bytes =
      std::to_string(std::filesystem::file_size(output_file(format)));
  remove_output(format);
  return bytes;
}

void floor_of_export(benchmark::State& state, int format) {
  const Database& db = database();
  std::vector<std::string> args = {"bench_floor", "write", output_file(format)};
  try {
    args.push_back(output_bytes(format));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (std::string_view name :
       {kReviewFile, kIndexFile, kTitleFile, kLatestFile})
    args.push_back(db.dir().file(name));
  for (auto _ : state) {
    remove_output(format);
    if (!time_process(state, args)) break;
  }
  remove_output(format);
}

void BM_ExportJsonLines(benchmark::State& state) { export_database(state, 0); }
void BM_ExportCsv(benchmark::State& state) { export_database(state, 1); }
void BM_FloorJsonLines(benchmark::State& state) { floor_of_export(state, 0); }
void BM_FloorCsv(benchmark::State& state) { floor_of_export(state, 1); }

ZT_BENCHMARK_PROCESS(BM_FloorJsonLines, 3, 15);
ZT_BENCHMARK_PROCESS(BM_ExportJsonLines, 3, 15);
ZT_BENCHMARK_PROCESS(BM_FloorCsv, 3, 15);
ZT_BENCHMARK_PROCESS(BM_ExportCsv, 3, 15);

const Goal kGoals[] = {
    {"BM_ExportJsonLines", "zt-export JSON Lines into a file",
     "BM_FloorJsonLines", "reading the 4 files, writing as much safely", 1.0,
     true},
    {"BM_ExportCsv", "zt-export CSV into a file", "BM_FloorCsv",
     "reading the 4 files, writing as much safely", 1.0, true},
};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "export_bench", reporter))
    return status;
  print_ratios(reporter, kGoals, /*label_width=*/32);
  try {
    for (int format : {0, 1}) {
      std::vector<std::string> floor = {
          "bench_floor", "write", output_file(format), output_bytes(format)};
      for (std::string_view name :
           {kReviewFile, kIndexFile, kTitleFile, kLatestFile})
        floor.push_back(database().dir().file(name));
      auto set_up = [format] { remove_output(format); };
      const OneRun floors[] = {{"floor", set_up, floor}};
      print_details(
          {std::string("zt-export ") + kFormats[format] + " into a file",
           set_up, export_args(format)},
          floors);
    }
    print_peak_resident_size("zt-export", database().dir().path(), "",
                             "on " + std::to_string(kRecords) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
