// Every operation failed in turn.  Each program runs on a representative
// database while the in-memory file system fails call N, for N = 1, 2, ...
// until a run injects no fault: once as a single failure, once as every call
// from N on.  After each run the data files must be all as before or all the
// complete result (or a journal with which the next run completes it), the
// report must name the block in which the call failed, and the exit status
// must be 1.  Then a crash at every call (a hang-up at each rename is in
// posix_hangup_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "fix/fix_program.h"
#include "sort/sort_program.h"
#include "tests/fault_databases.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using namespace fault_databases;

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

// The block a call of the clean run lies in, read off the calls up to it:
// the program's phases follow each other in a fixed order.
int sort_block_of(const std::vector<std::string>& log, std::size_t call) {
  // Block 0 (the lock, the recovery, the look for temporaries that are not
  // ours) ends before the two listings of block 850 that come before its
  // first stat after the lock is taken and its bits looked up (in the
  // review file's): whether the directory holds a database, and the one
  // that finds REVIEW.ZTF for its link check.
  auto is_stat = [](const std::string& op) {
    return op.rfind("stat ", 0) == 0;
  };
  const auto bits = std::find_if(std::find(log.begin(), log.end(), "lock ."),
                                 log.end(), is_stat);
  const std::size_t first_stat =
      std::find_if(bits + 1, log.end(), is_stat) - log.begin();
  int block = 0;
  bool committing = false;
  bool before_latest = false;
  for (std::size_t i = 0; i <= call; ++i) {
    const std::string& op = log[i];
    switch (block) {
      case 0:
        if (i + 2 >= first_stat) block = 850;
        break;
      case 850:
        if (op == "read TITLE.ZTF") block = 860;  // the key load
        break;
      case 860:
        // What would stop the renames, looked at before the latest list.
        if (op.rfind("stat ", 0) == 0 || op == "fstat .") {
          block = 875;
          before_latest = true;
        } else if (op != "read TITLE.ZTF") {
          block = 881;  // the latest list, first
        }
        break;
      case 881:
        if (committing) break;
        if (op.rfind("stat ", 0) == 0) block = 875;  // what is replaced
        break;
      case 875:
        if (before_latest && op.rfind("stat ", 0) != 0 && op != "fstat .") {
          before_latest = false;
          block = 881;  // the latest list
        } else if (op == "lock ." || op == "open ZTREVIEW.TMP") {
          // The rewrite begins: the lock required, then the first temporary.
          block = 880;
        }
        break;
      case 880:
      case 900:
      case 940:
      case 980:
        if (op == "write ZTTITLE.TMP")
          block = 980;
        else if (op == "write ZTREVIEW.TMP")
          block = 900;
        else if (op == "write ZTINDEX.TMP")
          block = 940;
        else if (op == "open ZTLATEST.TMP")
          block = 884;  // the renumbered list
        else if (op == "list .") {
          block = 881;  // the replacement
          committing = true;
        } else
          block = 880;
        break;
      case 884:
        if (op == "read LATEST.ZTF") block = 881;  // the next entry
        if (op == "list .") {                      // the replacement
          block = 881;
          committing = true;
        }
        break;
    }
    if (block == 881 && !committing && op == "write ZTLATEST.TMP") block = 884;
    // The data files are closed at the exit, once they are replaced.
    if (committing && op == "close REVIEW.ZTF") block = 890;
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

// --------------------------------------------------------- zt-import --replace

class ImportFaults : public testing::TestWithParam<Mode> {};

TEST_P(ImportFaults, EveryFailingCallLeavesTheOldFilesOrTheImportedOnes) {
  MemoryFileSystem clean = sort_database();
  const Files before = data_files(clean, kSortFiles);
  ASSERT_EQ(run_import_on(clean).status, kExitDone);
  const Files after = data_files(clean, kSortFiles);
  ASSERT_NE(before, after);

  for (long call = 1;; ++call) {
    SCOPED_TRACE("failing call " + std::to_string(call));
    MemoryFileSystem fs = sort_database();
    fs.fail_call(call, EIO, GetParam() == Mode::kFromThenOn);
    ProgramRun run = run_import_on(fs);
    if (!fs.fault_fired()) {
      EXPECT_EQ(run.status, kExitDone);
      EXPECT_EQ(data_files(fs, kSortFiles), after);
      break;
    }
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_NE(run.errors.find("Error 57"), std::string::npos) << run.errors;
    EXPECT_EQ(fs.contents("NOTES.TMP"), "someone else's");
    EXPECT_EQ(fs.open_handles(), 0);
    if (fs.exists("ZT-REPL.JNL")) {
      // The next run finishes it first; the files then no longer hold
      // what the export recorded.
      fs.clear_fault();
      EXPECT_EQ(run_import_on(fs, true).status, kExitDone);
      EXPECT_EQ(data_files(fs, kSortFiles), after);
    }
    Files now = data_files(fs, kSortFiles);
    EXPECT_TRUE(now == before || now == after);
    if (GetParam() == Mode::kOnce) {
      for (std::string_view temp : kTemporaries)
        EXPECT_FALSE(fs.exists(std::string(temp))) << temp;
      EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllCalls, ImportFaults,
                         testing::Values(Mode::kOnce, Mode::kFromThenOn),
                         mode_name);

// ------------------------------------------------------------ crashes

// A crash at every call N of a run, for every state the crash can leave
// (the process killed, or a power cut with any of the directory changes
// since the last directory sync written, in any combination): running the
// program again, and at most once more, leaves exactly the files one clean
// run leaves, with no temporary and no journal.  A crash before the commit
// point may leave the original files, which the rerun then sorts or
// converts.
//
// A killed run leaves what it wrote and never synced, which the next run
// sees (a journal, say, in the page cache alone) and a power cut during
// that run may still take: for each state with a written journal not yet
// on the disk, or beside directory changes not yet on it, the next run is
// cut by a power cut at each of its calls in turn, and the run after must
// heal that too.
// Whether a crash image holds a written journal that the next run would
// act on, while the journal, or the directory changes around it, were
// never synced: what a power cut during that next run could still take.
bool unsynced_journal(const MemoryFileSystem::Image& image) {
  auto journal = image.names.find(std::string(kJournalFile));
  if (journal == image.names.end()) return false;
  const MemoryFileSystem::Image::Inode& inode =
      image.inodes.at(journal->second);
  return !inode.now.data.empty() &&
         (inode.now != inode.synced || !image.changes.empty());
}

template <typename Run>
void crash_at_every_call(MemoryFileSystem (*database)(), Run run_once,
                         const std::vector<std::string>& files) {
  MemoryFileSystem clean = database();
  run_once(clean);
  const Files after = data_files(clean, files);
  long states = 0, second_runs = 0, nested_states = 0;
  for (long call = 1;; ++call) {
    MemoryFileSystem fs = database();
    fs.crash_at(call);
    run_once(fs);
    if (fs.crash_states().empty()) break;
    for (const MemoryFileSystem::CrashState& state : fs.crash_states()) {
      SCOPED_TRACE("crash at call " + std::to_string(call) + " (" +
                   fs.log()[call - 1] + "), " + state.what);
      ++states;
      MemoryFileSystem again = MemoryFileSystem::restored(state);
      run_once(again);
      if (data_files(again, files) != after) {
        ++second_runs;
        run_once(again);
      }
      EXPECT_EQ(data_files(again, files), after);
      for (std::string_view temp : kTemporaries)
        EXPECT_FALSE(again.exists(std::string(temp))) << temp;
      EXPECT_FALSE(again.exists(std::string(kJournalFile)));

      if (state.what != "process killed" || !unsynced_journal(state.image))
        continue;
      for (long next_call = 1;; ++next_call) {
        MemoryFileSystem next = MemoryFileSystem::restored(state);
        next.crash_at(next_call);
        run_once(next);
        if (next.crash_states().empty()) break;
        for (const MemoryFileSystem::CrashState& cut : next.crash_states()) {
          if (cut.what == "process killed") continue;  // as above
          SCOPED_TRACE("the next run cut at call " + std::to_string(next_call) +
                       " (" + next.log()[next_call - 1] + "), " + cut.what);
          ++nested_states;
          MemoryFileSystem last = MemoryFileSystem::restored(cut);
          run_once(last);
          if (data_files(last, files) != after) run_once(last);
          EXPECT_EQ(data_files(last, files), after);
          for (std::string_view temp : kTemporaries)
            EXPECT_FALSE(last.exists(std::string(temp))) << temp;
          EXPECT_FALSE(last.exists(std::string(kJournalFile)));
        }
      }
    }
  }
  EXPECT_GT(states, 50);
  EXPECT_GT(nested_states, 50);
  testing::Test::RecordProperty("nested_states", std::to_string(nested_states));
  testing::Test::RecordProperty("states", std::to_string(states));
  testing::Test::RecordProperty("second_runs", std::to_string(second_runs));
}

TEST(Crashes, ZtSortFinishesOrRedoesWhateverACrashLeaves) {
  crash_at_every_call(
      sort_database, [](MemoryFileSystem& fs) { run_sort_on(fs); }, kSortFiles);
}

TEST(Crashes, ZtImportFinishesOrRedoesWhateverACrashLeaves) {
  // A rerun after the commit point finishes the replacement and then finds
  // the files no longer what the export recorded: it refuses, leaving the
  // imported files.
  crash_at_every_call(
      sort_database, [](MemoryFileSystem& fs) { run_import_on(fs); },
      kSortFiles);
}

TEST(Crashes, ZtFixFinishesOrRedoesWhateverACrashLeaves) {
  crash_at_every_call(
      fix_database, [](MemoryFileSystem& fs) { run_fix_on(fs); }, kFixFiles);
}

}  // namespace
}  // namespace zt
