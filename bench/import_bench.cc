// zt-import of the largest database the programs count (32767 text-like
// reviews, about 67 MB of JSON Lines as zt-export writes them, with the
// whole latest list) into an empty directory, as a whole process, against
// its floor (bench/floor.c) measured in the same run:
//
//   Import:      zt-import --input --latest into an empty directory, emptied
//                again before each round (outside the timing, the deletion
//                synced).
//   FloorImport: the input read once, then the four files the import writes
//                replaced safely (each copied to a new file, synced, renamed
//                over it, the directory synced).
//   FloorImportJournal: the same with the journal a replacement that a
//                crash cannot cut in half adds (bench/floor.c).
//
// The input comes from the page cache, as it does right after an export.
// At the end it prints the import / each floor (goal: at most 2.0), and the
// peak resident size of the real zt-import on the same input: the input is
// streamed, and what is held is the database it becomes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
constexpr std::string_view kFiles[] = {kReviewFile, kIndexFile, kTitleFile,
                                       kLatestFile};

// Reviews as people write them (as export_bench has them), exported once.
class Input {
 public:
  Input()
      : database_("zt-import-bench-db"),
        input_("zt-import-bench-input"),
        floor_("zt-import-bench-floor") {
    const auto [review, index, title, latest] = text_like_database(kRecords);
    const std::string* contents[] = {&review, &index, &title, &latest};
    for (int i = 0; i < 4; ++i) {
      write_synced(database_.file(kFiles[i]), *contents[i]);
      // The floor replaces files of the sizes the import writes.
      write_synced(floor_.file(kFiles[i]), *contents[i]);
    }
    run_process({"zt-export", "--output=" + reviews(),
                 "--latest=" + latest_list(), database_.path()});
  }
  std::string reviews() const { return input_.file("reviews.jsonl"); }
  std::string latest_list() const { return input_.file("latest.jsonl"); }
  const ScratchDirectory& floor() const { return floor_; }

 private:
  ScratchDirectory database_, input_, floor_;
};

const Input& input() {
  static const Input in;
  return in;
}

const ScratchDirectory& target() {
  static const ScratchDirectory dir("zt-import-bench-target");
  return dir;
}

// Before each round, outside the timing: the last round's files deleted,
// and the deletion on the disk.
void empty_target() {
  for (const auto& entry : std::filesystem::directory_iterator(target().path()))
    std::filesystem::remove(entry.path());
  int dir = ::open(target().path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) fail("open " + target().path());
  if (::fsync(dir) != 0) fail("fsync " + target().path());
  ::close(dir);
}

std::vector<std::string> import_args() {
  return {"zt-import", "--quiet", "--input=" + input().reviews(),
          "--latest=" + input().latest_list(), target().path()};
}

void BM_Import(benchmark::State& state) {
  try {
    input();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    empty_target();
    if (!time_process(state, import_args())) break;
  }
  empty_target();
}

void floor_of_import(benchmark::State& state, const char* mode) {
  std::vector<std::string> args;
  try {
    args = {"bench_floor", mode, input().reviews(), input().floor().path()};
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (std::string_view name : kFiles) args.emplace_back(name);
  for (auto _ : state) {
    if (!time_process(state, args)) break;
  }
}

void BM_FloorImport(benchmark::State& state) {
  floor_of_import(state, "import");
}
void BM_FloorImportJournal(benchmark::State& state) {
  floor_of_import(state, "import-journal");
}

ZT_BENCHMARK_PROCESS(BM_FloorImport, 3, 15);
ZT_BENCHMARK_PROCESS(BM_FloorImportJournal, 3, 15);
ZT_BENCHMARK_PROCESS(BM_Import, 3, 15);

const Goal kGoals[] = {
    {"BM_Import", "zt-import of 32767 reviews", "BM_FloorImport",
     "reading the input, replacing the 4 files", 2.0, true},
    {"BM_Import", "zt-import of 32767 reviews", "BM_FloorImportJournal",
     "the same with the journal", 2.0, true},
};

// The peak resident size of one import into the empty directory, its
// input from the file.
void print_peak_resident_size_of_import() {
  empty_target();
  std::vector<std::string> args = import_args();
  const std::string path = program_path(args[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) fail("wait4");
  empty_target();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("peak resident size of zt-import: not measured (it failed)\n");
    return;
  }
  std::printf(
      "peak resident size of zt-import of %d reviews (%.1f MB of JSON "
      "Lines): %.1f MiB\n",
      kRecords,
      static_cast<double>(std::filesystem::file_size(input().reviews())) / 1e6,
      usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  if (int status = run_benchmarks(argc, argv, "import_bench", reporter))
    return status;
  print_ratios(reporter, kGoals, /*label_width=*/28);
  try {
    print_peak_resident_size_of_import();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
