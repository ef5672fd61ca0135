// zt-export on the largest database the programs count (32767 reviews in
// the 4.00 layout) in a real directory, against reading its four files
// once with plain read(2).
//
//   ReadFiles:   REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and LATEST.ZTF read from
//                start to end in 64 KiB pieces, the least any export does.
//   ExportJsonLines, ExportCsv: the whole run, the output written to
//                /dev/null, so that what is measured is the export's own
//                work and not the disk the output would go to.
//
// Each comes warm (the files in the page cache) and cold (their pages
// dropped before each round, so that they come from the disk).  At the end
// it prints each export / reading (goal: under 2), and the peak resident
// size of the real zt-export on the same database.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/records.h"
#include "common/runtime.h"
#include "export/export_program.h"

namespace {

using namespace zt;
using namespace zt::bench;

constexpr int kRecords = 32767;

// Reviews as people write them: short fields, a title, some lines of text
// and the rest of the body blank, a few letters above 127.
class Database {
 public:
  Database() : dir_("zt-export-bench") {
    std::string review, index, title, latest;
    review.reserve(std::size_t{kRecords} * kReviewLength);
    const std::string words =
        "a review of some length, with words and commas, \"quotes\" and an "
        "accent or two: caf\x82, na\x8bve, \x90t\x82. ";
    for (int r = 1; r <= kRecords; ++r) {
      std::string key = "K" + std::to_string(r);
      key.resize(kTitleLength, ' ');
      std::string record = key;
      auto field = [&](std::string text, int width) {
        text.resize(width, ' ');
        record += text;
      };
      field("Title of review " + std::to_string(r), 30);
      field("Film", 10);
      field("4", 1);
      field("Y", 1);
      field("E", 1);
      field("F", 2);
      field("A. Reviewer", kField8Width);
      field("1994-05-21", 10);
      for (int line = 0; line < kBodyFieldCount; ++line)
        field(line < 6 ? words.substr(line * 7 % 40) : "", kBodyFieldWidth);
      review += record;
      index += "F4 " + key;
      title += key;
    }
    for (int e = 1; e <= kLatestEntries; ++e) {
      std::string entry = "latest entry " + std::to_string(e);
      entry.resize(kLatestTextWidth, ' ');
      std::string number = " " + std::to_string(e * 900 + 7);
      latest +=
          entry + std::string(kLatestNumberWidth - number.size(), ' ') + number;
    }
    write_synced(dir_.file(kReviewFile), review);
    write_synced(dir_.file(kIndexFile), index);
    write_synced(dir_.file(kTitleFile), title);
    write_synced(dir_.file(kLatestFile), latest);
    bytes_ = review.size() + index.size() + title.size() + latest.size();
  }
  const ScratchDirectory& dir() const { return dir_; }
  std::int64_t bytes() const { return static_cast<std::int64_t>(bytes_); }

 private:
  ScratchDirectory dir_;
  std::size_t bytes_ = 0;
};

const Database& database() {
  static const Database db;
  return db;
}

// With `cold`, the files' pages are dropped from the page cache before
// each round (outside the timed part), so that they come from the disk.
void drop_files_from_cache(benchmark::State& state, bool cold) {
  if (!cold) return;
  state.PauseTiming();
  for (std::string_view name :
       {kReviewFile, kIndexFile, kTitleFile, kLatestFile}) {
    int fd = ::open(database().dir().file(name).c_str(), O_RDONLY);
    if (fd < 0) fail("open");
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) fail("fadvise");
    ::close(fd);
  }
  state.ResumeTiming();
}

void read_files(benchmark::State& state, bool cold) {
  const Database& db = database();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    drop_files_from_cache(state, cold);
    for (std::string_view name :
         {kReviewFile, kIndexFile, kTitleFile, kLatestFile}) {
      int fd = ::open(db.dir().file(name).c_str(), O_RDONLY);
      if (fd < 0) fail("open");
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * db.bytes());
}

void export_database(benchmark::State& state, ExportFormat format, bool cold) {
  const Database& db = database();
  for (auto _ : state) {
    drop_files_from_cache(state, cold);
    PosixFileSystem fs(db.dir().path());
    ScreenModel screen;
    ScriptedKeyboard keys(std::vector<std::string>{});
    std::ostringstream errors;
    Runtime rt(fs, screen, keys, errors);
    std::unique_ptr<Output> out = open_output("/dev/null");
    if (run_export(rt, format, *out) != kExitDone) {
      state.SkipWithError(("zt-export failed: " + errors.str()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * db.bytes());
}

void BM_ReadFiles(benchmark::State& state) { read_files(state, false); }
void BM_ExportJsonLines(benchmark::State& state) {
  export_database(state, ExportFormat::kJsonLines, false);
}
void BM_ExportCsv(benchmark::State& state) {
  export_database(state, ExportFormat::kCsv, false);
}
void BM_ReadFilesCold(benchmark::State& state) { read_files(state, true); }
void BM_ExportJsonLinesCold(benchmark::State& state) {
  export_database(state, ExportFormat::kJsonLines, true);
}
void BM_ExportCsvCold(benchmark::State& state) {
  export_database(state, ExportFormat::kCsv, true);
}

ZT_BENCHMARK_ON_DISK(BM_ReadFiles, 9);
ZT_BENCHMARK_ON_DISK(BM_ExportJsonLines, 9);
ZT_BENCHMARK_ON_DISK(BM_ExportCsv, 9);
ZT_BENCHMARK_ON_DISK(BM_ReadFilesCold, 9);
ZT_BENCHMARK_ON_DISK(BM_ExportJsonLinesCold, 9);
ZT_BENCHMARK_ON_DISK(BM_ExportCsvCold, 9);

const Goal kWarmGoals[] = {
    {"BM_ExportJsonLines", "JSON Lines, warm", 2.0, false},
    {"BM_ExportCsv", "CSV, warm", 2.0, false},
};
const Copy kWarmReading[] = {{"BM_ReadFiles", "reading them (warm)"}};
const Goal kColdGoals[] = {
    {"BM_ExportJsonLinesCold", "JSON Lines, cold", 2.0, false},
    {"BM_ExportCsvCold", "CSV, cold", 2.0, false},
};
const Copy kColdReading[] = {{"BM_ReadFilesCold", "reading them (cold)"}};

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "export_bench", reporter))
    return status;
  print_ratios(reporter, kWarmGoals, kWarmReading, 16);
  print_ratios(reporter, kColdGoals, kColdReading, 16);
  try {
    print_peak_resident_size("zt-export", database().dir().path(), "",
                             "on " + std::to_string(kRecords) + " reviews");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
