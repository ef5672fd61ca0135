// Every operation failed in turn.  Each program runs on a representative
// database while the in-memory file system fails call N, for N = 1, 2, ...
// until a run injects no fault: once as a single failure, once as every call
// from N on.  After each run the data files must be all as before or all the
// complete result (during the replacement only the order of replacement may
// show), the report must name the block in which the call failed, and the
// exit status must be 1.  Last, a hang-up in the middle of each program's
// replacement, which must wait until the replacement is done.
#include <gtest/gtest.h>
#include <signal.h>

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
// The order in which the sort puts its files in place.
const std::vector<std::string> kSortReplaced = {"REVIEW.ZTF", "INDEX.ZTF",
                                                "TITLE.ZTF"};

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
  int block = 0;  // the lock is taken at the start
  for (std::size_t i = 0; i <= call; ++i) {
    const std::string& op = log[i];
    auto is = [&](const char* prefix) { return op.rfind(prefix, 0) == 0; };
    switch (block) {
      case 0:
        if (op != "lock .") block = 850;
        break;
      case 850:
        if (op == "read TITLE.ZTF") block = 860;  // the key load
        break;
      case 860:
        if (op != "read TITLE.ZTF") block = 880;  // the rewrite begins
        break;
      case 880:
      case 900:
      case 940:
      case 980:
        if (op == "write TITLE.TMP")
          block = 980;
        else if (op == "write REVIEW.TMP")
          block = 900;
        else if (op == "write INDEX.TMP")
          block = 940;
        else if (is("sync") || is("close"))
          block = 881;
        else
          block = 880;
        break;
      case 881:
        if (op == "write LATEST.ZTF" || op == "sync LATEST.ZTF") block = 884;
        break;
      case 884:
        if (op == "read LATEST.ZTF")
          block = 881;  // the next entry
        else if (op == "close LATEST.ZTF")
          block = 890;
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

    // The three parallel files: replaced ones complete, in the fixed order,
    // the others untouched.
    Files now = data_files(fs, kSortFiles);
    bool replaced_so_far = true;
    for (const auto& name : kSortReplaced) {
      bool replaced = now[name] == after.at(name);
      if (!replaced) {
        EXPECT_EQ(now[name], before.at(name)) << name;
      }
      EXPECT_TRUE(replaced_so_far || !replaced) << name << " out of order";
      replaced_so_far = replaced;
    }
    // The latest list, changed in place, entry by entry: each entry old or
    // new, and only after every data file was replaced.
    const std::string& latest = now["LATEST.ZTF"];
    ASSERT_EQ(latest.size(), before.at("LATEST.ZTF").size());
    for (std::size_t e = 0; e < latest.size() / kLatestLength; ++e) {
      std::string entry = latest.substr(e * kLatestLength, kLatestLength);
      std::string old_entry =
          before.at("LATEST.ZTF").substr(e * kLatestLength, kLatestLength);
      std::string new_entry =
          after.at("LATEST.ZTF").substr(e * kLatestLength, kLatestLength);
      EXPECT_TRUE(entry == old_entry || entry == new_entry)
          << "entry " << e + 1;
      if (entry != old_entry) {
        EXPECT_TRUE(replaced_so_far);
      }
    }
    EXPECT_EQ(fs.contents("NOTES.TMP"), "someone else's");
    EXPECT_EQ(fs.open_handles(), 0);
    if (GetParam() == Mode::kOnce) {
      // The failure path itself works: the log holds the message and no
      // temporary file of ours is left, except when the replacement was cut
      // short: those not yet in place hold the only sorted copy of their
      // records and are kept, complete.
      const bool cut_short = now["REVIEW.ZTF"] == after.at("REVIEW.ZTF") &&
                             now["TITLE.ZTF"] != after.at("TITLE.ZTF");
      const char* temps[][2] = {{"REVIEW.TMP", "REVIEW.ZTF"},
                                {"INDEX.TMP", "INDEX.ZTF"},
                                {"TITLE.TMP", "TITLE.ZTF"}};
      for (const auto& [temp, target] : temps) {
        if (cut_short && now[target] != after.at(target)) {
          ASSERT_TRUE(fs.exists(temp)) << temp;
          EXPECT_EQ(fs.contents(temp), after.at(target)) << temp;
        } else {
          EXPECT_FALSE(fs.exists(temp)) << temp;
        }
      }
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

// ------------------------------------------------------------- interrupts

volatile sig_atomic_t g_hangups = 0;

// Each rename raises SIGHUP, which a counting handler takes; every call of
// the replacement from the first rename on, and of the renumbering after it,
// notes how many hang-ups the handler had taken by then.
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

  WatchedFileSystem<MemoryFileSystem> fs;
  std::vector<std::string> seen;

 private:
  struct sigaction saved_ {};
};

TEST_F(HangUpAtEachRename, ZtSortTakesItOnceTheLatestListIsRenumbered) {
  fs = sort_database();
  ProgramRun run = run_sort_on(fs);
  EXPECT_EQ(run.status, kExitDone) << run.errors;
  ASSERT_GE(seen.size(), 5u) << "three renames, the directory, LATEST.ZTF";
  EXPECT_EQ(seen, none_arrived());
  EXPECT_EQ(seen.back(), "sync: 0") << "LATEST.ZTF synced last";
  EXPECT_EQ(g_hangups, 1);
}

TEST_F(HangUpAtEachRename, ZtFixTakesItOnceBothFilesAreReplaced) {
  fs = fix_database();
  EXPECT_EQ(run_fix_on(fs).status, kExitDone);
  ASSERT_GE(seen.size(), 3u) << "two renames and the directory";
  EXPECT_EQ(seen, none_arrived());
  EXPECT_EQ(seen.back(), "syncdir: 0");
  EXPECT_EQ(g_hangups, 1);
}

}  // namespace
}  // namespace zt
