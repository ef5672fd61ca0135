// Every operation failed in turn.  Each program runs on a representative
// database while the in-memory file system fails call N, for N = 1, 2, ...
// until a run injects no fault: once as a single failure, once as every call
// from N on.  After each run the data files must be all as before or all the
// complete result (or a journal with which the next run completes it), the
// report must name the block in which the call failed, and the exit status
// must be 1.  Last, a hang-up at each rename of a program's replacement,
// which must wait until the replacement is done.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "fix/fix_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;

std::string numbered_latest_entry(int number) {
  return latest_entry(number, "latest " + std::to_string(number));
}

enum class Mode { kOnce, kFromThenOn };
std::string mode_name(const testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kOnce ? "Once" : "FromThenOn";
}

using Files = std::map<std::string, std::string>;

Files data_files(const MemoryFileSystem& fs,
                 const std::vector<std::string>& names) {
  Files files;
  for (const auto& name : names) files[name] = contents_or_missing(fs, name);
  return files;
}

// ------------------------------------------------------------------ zt-sort

const std::vector<std::string> kSortFiles = {"REVIEW.ZTF", "INDEX.ZTF",
                                             "TITLE.ZTF", "LATEST.ZTF"};

MemoryFileSystem sort_database() {
  // Out of order, two blank titles, a latest list of ten entries.
  const char* titles[] = {"PIRANHA ", "        ", "ALIEN   ", "ZARDOZ  ",
                          "        ", "BRAZIL  ", "ALIEN   "};
  std::string review, index, title, latest;
  int n = 0;
  for (const char* t : titles) {
    ++n;
    review += padded("review " + std::to_string(n), kReviewLength, '.');
    index += padded("i" + std::to_string(n), kIndexLength);
    title += t;
  }
  for (int e : {1, 2, 3, 4, 5, 6, 7, 9, 3, 0})
    latest += numbered_latest_entry(e);
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", index);
  fs.put("TITLE.ZTF", title);
  fs.put("LATEST.ZTF", latest);
  fs.put("NOTES.TMP", "someone else's");
  return fs;
}

ProgramRun run_sort_on(MemoryFileSystem& fs) {
  ScreenModel screen;
  return run_program(fs, screen, [](Runtime& rt) { return run_sort(rt); });
}

// The block a call of the clean run lies in, read off the calls up to it:
// the program's phases follow each other in a fixed order.
int sort_block_of(const std::vector<std::string>& log, std::size_t call) {
  int block = 0;  // the lock is taken, and the recovery runs, at the start
  bool committing = false;
  for (std::size_t i = 0; i <= call; ++i) {
    const std::string& op = log[i];
    switch (block) {
      case 0:
        // The lock, then the one listing of a recovery that finds no
        // journal.
        if (op != "lock ." && !(op == "list ." && log[i - 1] == "lock ."))
          block = 850;
        break;
      case 850:
        if (op == "read TITLE.ZTF") block = 860;  // the key load
        break;
      case 860:
        if (op != "read TITLE.ZTF") block = 880;  // the rewrite begins
        break;
      case 880: case 900: case 940: case 980:
        if (op == "write TITLE.TMP") block = 980;
        else if (op == "write REVIEW.TMP") block = 900;
        else if (op == "write INDEX.TMP") block = 940;
        else if (op == "close REVIEW.ZTF") block = 881;  // the latest list
        else block = 880;
        break;
      case 881:
        if (!committing && (op == "open LATEST.TMP" || op == "write LATEST.TMP"))
          block = 884;
        break;
      case 884:
        if (op == "read LATEST.ZTF") block = 881;  // the next entry
        if (op == "list .") {  // the replacement
          block = 881;
          committing = true;
        }
        break;
    }
  }
  return block;
}

class SortFaults : public testing::TestWithParam<Mode> {};

TEST_P(SortFaults, EveryFailingCallLeavesOldOrCompleteDataAndNamesItsBlock) {
  MemoryFileSystem clean = sort_database();
  const Files before = data_files(clean, kSortFiles);
  ASSERT_EQ(run_sort_on(clean).status, kExitDone);
  const Files after = data_files(clean, kSortFiles);
  ASSERT_NE(before, after);
  const std::vector<std::string> log = clean.log();

  for (long call = 1;; ++call) {
    SCOPED_TRACE("failing call " + std::to_string(call) + ": " +
                 (call <= static_cast<long>(log.size()) ? log[call - 1] : "-"));
    MemoryFileSystem fs = sort_database();
    fs.fail_call(call, EIO, GetParam() == Mode::kFromThenOn);
    ProgramRun run = run_sort_on(fs);
    if (!fs.fault_fired()) {
      EXPECT_EQ(run.status, kExitDone);
      EXPECT_EQ(data_files(fs, kSortFiles), after);
      EXPECT_GT(call, static_cast<long>(log.size()));
      break;
    }
    EXPECT_EQ(run.status, kExitFailed);
    const int block = sort_block_of(log, call - 1);
    EXPECT_NE(run.errors.find("Error 57 in line " + std::to_string(block)),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(fs.contents("NOTES.TMP"), "someone else's");
    EXPECT_EQ(fs.open_handles(), 0);

    // The four files all as before or all sorted; a journal left behind is
    // finished by the next run.
    if (fs.exists("ZT-REPL.JNL")) {
      fs.clear_fault();
      EXPECT_EQ(run_sort_on(fs).status, kExitDone);
      EXPECT_EQ(data_files(fs, kSortFiles), after);
    }
    Files now = data_files(fs, kSortFiles);
    EXPECT_TRUE(now == before || now == after);
    if (GetParam() == Mode::kOnce) {
      // The failure path itself works: the log holds the message and no
      // temporary file of ours is left.
      for (std::string_view temp : kTemporaries)
        EXPECT_FALSE(fs.exists(std::string(temp))) << temp;
      EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
      ASSERT_TRUE(fs.exists("ZT-SORT.ERR"));
      EXPECT_EQ(fs.contents("ZT-SORT.ERR"),
                padded("Error 57 in line " + std::to_string(block), 25) + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllCalls, SortFaults,
                         testing::Values(Mode::kOnce, Mode::kFromThenOn),
                         mode_name);

// ------------------------------------------------------------------ zt-fix

const std::vector<std::string> kFixFiles = {"REVIEW.ZTF", "INDEX.ZTF",
                                            "TITLE.ZTF", "LATEST.ZTF"};

MemoryFileSystem fix_database() {
  std::string review, index;
  for (int n = 1; n <= 5; ++n) {
    review += padded("old review " + std::to_string(n), kOldReviewLength, '.');
    index += padded("j" + std::to_string(n), kOldIndexLength);
  }
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", index);
  fs.put("TITLE.ZTF", "TITLE1  TITLE2  ");
  fs.put("LATEST.ZTF", numbered_latest_entry(2));
  fs.put("ZT-FIX", "program");
  return fs;
}

struct FixRun {
  int status;
  std::string screen;
};

FixRun run_fix_on(MemoryFileSystem& fs) {
  ScreenModel screen;
  auto fix = [](Runtime& rt) { return run_fix(rt, FixOptions{"ZT-FIX"}); };
  // "y", then the input ends: that is the exit key.
  int status = run_program(fs, screen, fix, {"y"}).status;
  return {status, screen_text(screen)};
}

class FixFaults : public testing::TestWithParam<Mode> {};

TEST_P(FixFaults, EveryFailingCallLeavesTheOldFilesOrTheConvertedOnes) {
  MemoryFileSystem clean = fix_database();
  const Files before = data_files(clean, kFixFiles);
  ASSERT_EQ(run_fix_on(clean).status, kExitDone);
  const Files after = data_files(clean, kFixFiles);
  ASSERT_NE(before, after);

  for (long call = 1;; ++call) {
    SCOPED_TRACE("failing call " + std::to_string(call));
    MemoryFileSystem fs = fix_database();
    fs.fail_call(call, EIO, GetParam() == Mode::kFromThenOn);
    FixRun run = run_fix_on(fs);
    if (!fs.fault_fired()) {
      EXPECT_EQ(run.status, kExitDone);
      EXPECT_EQ(data_files(fs, kFixFiles), after);
      break;
    }
    EXPECT_EQ(run.status, kExitFailed);
    // Every file operation lies in block 1.
    EXPECT_NE(run.screen.find("Error 57 has occured in line 1 "),
              std::string::npos)
        << run.screen;
    EXPECT_NE(run.screen.find("Press any key to exit program"),
              std::string::npos);
    Files now = data_files(fs, kFixFiles);
    EXPECT_EQ(now["TITLE.ZTF"], before.at("TITLE.ZTF"));
    EXPECT_EQ(now["LATEST.ZTF"], before.at("LATEST.ZTF"));
    bool review_new = now["REVIEW.ZTF"] == after.at("REVIEW.ZTF");
    bool index_new = now["INDEX.ZTF"] == after.at("INDEX.ZTF");
    if (!review_new) {
      EXPECT_EQ(now["REVIEW.ZTF"], before.at("REVIEW.ZTF"));
    }
    if (!index_new) {
      EXPECT_EQ(now["INDEX.ZTF"], before.at("INDEX.ZTF"));
    }
    EXPECT_TRUE(review_new || !index_new) << "index replaced before review";
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllCalls, FixFaults,
                         testing::Values(Mode::kOnce, Mode::kFromThenOn),
                         mode_name);

// ------------------------------------------------------------ crashes

// A crash at every call N of a run, for every state the crash can leave
// (the process killed, or a power cut with any prefix of the directory
// changes since the last directory sync written): running the program again,
// and at most once more, leaves exactly the files one clean run leaves, with
// no temporary and no journal.  A crash before the commit point may leave
// the original files, which the rerun then sorts or converts.
template <typename Run>
void crash_at_every_call(MemoryFileSystem (*database)(), Run run_once,
                         const std::vector<std::string>& files) {
  MemoryFileSystem clean = database();
  run_once(clean);
  const Files after = data_files(clean, files);
  long states = 0, second_runs = 0;
  for (long call = 1;; ++call) {
    MemoryFileSystem fs = database();
    fs.crash_at(call);
    run_once(fs);
    if (fs.crash_states().empty()) break;
    for (const MemoryFileSystem::CrashState& state : fs.crash_states()) {
      SCOPED_TRACE("crash at call " + std::to_string(call) + " (" +
                   fs.log()[call - 1] + "), " + state.what);
      ++states;
      MemoryFileSystem again = MemoryFileSystem::restored(state.entries);
      run_once(again);
      if (data_files(again, files) != after) {
        ++second_runs;
        run_once(again);
      }
      EXPECT_EQ(data_files(again, files), after);
      for (std::string_view temp : kTemporaries)
        EXPECT_FALSE(again.exists(std::string(temp))) << temp;
      EXPECT_FALSE(again.exists(std::string(kJournalFile)));
    }
  }
  EXPECT_GT(states, 50);
  testing::Test::RecordProperty("states", std::to_string(states));
  testing::Test::RecordProperty("second_runs", std::to_string(second_runs));
}

TEST(Crashes, ZtSortFinishesOrRedoesWhateverACrashLeaves) {
  crash_at_every_call(
      sort_database, [](MemoryFileSystem& fs) { run_sort_on(fs); }, kSortFiles);
}

TEST(Crashes, ZtFixFinishesOrRedoesWhateverACrashLeaves) {
  crash_at_every_call(
      fix_database, [](MemoryFileSystem& fs) { run_fix_on(fs); }, kFixFiles);
}

// ------------------------------------------------------------- interrupts

volatile sig_atomic_t g_hangups = 0;

// Each rename raises SIGHUP, which a counting handler takes; every rename,
// sync and directory sync from the first rename on notes how many hang-ups
// the handler had taken by then.
class HangUpAtEachRename : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction count {};
    count.sa_handler = [](int) { g_hangups = g_hangups + 1; };
    sigemptyset(&count.sa_mask);
    sigaction(SIGHUP, &count, &saved_);
    g_hangups = 0;
    fs.watch = [this](const std::string& call) {
      bool rename = call.rfind("rename ", 0) == 0;
      if (rename) raise(SIGHUP);
      if (rename || !seen.empty())
        seen.push_back(call + ": " + std::to_string(g_hangups));
    };
  }
  void TearDown() override { sigaction(SIGHUP, &saved_, nullptr); }

  // The calls seen, each as it would be noted had no hang-up arrived yet.
  std::vector<std::string> none_arrived() const {
    std::vector<std::string> calls = seen;
    for (std::string& call : calls)
      call = call.substr(0, call.rfind(':')) + ": 0";
    return calls;
  }

  // Each NAME.TMP renamed over NAME.ZTF, and every call seen up to the last
  // directory sync, with no hang-up taken yet; the one hang-up taken after.
  void expect_held_through(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
      std::string rename =
          "rename " + std::string(name) + ".TMP " + name + ".ZTF";
      EXPECT_NE(std::find(seen.begin(), seen.end(), rename + ": 0"), seen.end())
          << rename;
    }
    EXPECT_EQ(seen, none_arrived());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "syncdir: 0");
    EXPECT_EQ(g_hangups, 1);
  }

  WatchedFileSystem<MemoryFileSystem> fs;
  std::vector<std::string> seen;

 private:
  struct sigaction saved_ {};
};

TEST_F(HangUpAtEachRename, ZtSortTakesItOnceItsFourFilesAreReplaced) {
  fs = sort_database();
  ProgramRun run = run_sort_on(fs);
  EXPECT_EQ(run.status, kExitDone) << run.errors;
  expect_held_through({"REVIEW", "INDEX", "TITLE", "LATEST"});
}

TEST_F(HangUpAtEachRename, ZtFixTakesItOnceBothFilesAreReplaced) {
  fs = fix_database();
  EXPECT_EQ(run_fix_on(fs).status, kExitDone);
  expect_held_through({"REVIEW", "INDEX"});
}

}  // namespace
}  // namespace zt
