// What the programs refuse about their directory rather than their data:
// links where the data files belong, a directory another run holds, and a
// log that is a link or cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "check/check_program.h"
#include "check/report_words.h"
#include "common/records.h"
#include "fix/fix_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ProgramRun sort_run(MemoryFileSystem& fs) {
  ScreenModel screen;
  return run_program(fs, screen, [](Runtime& rt) { return run_sort(rt); });
}

ProgramRun fix_run(MemoryFileSystem& fs) {
  ScreenModel screen;
  return run_program(fs, screen, [](Runtime& rt) { return run_fix(rt, {}); },
                     {"y"});
}

// A link in place of a data file, or a file with other names, is refused
// before anything is created or written, by each program that uses it.
TEST(DataFileLinks, AreRefusedTouchingNothing) {
  struct Case {
    const char* file;
    bool sort_uses, fix_uses;
  } files[] = {
      {"REVIEW.ZTF", true, true},
      {"INDEX.ZTF", true, true},
      {"TITLE.ZTF", true, false},
      {"LATEST.ZTF", true, false},
  };
  for (const Case& c : files) {
    for (bool symlink : {true, false}) {
      for (bool sorting : {true, false}) {
        SCOPED_TRACE(std::string(c.file) + (symlink ? " symlink" : " hard") +
                     (sorting ? " zt-sort" : " zt-fix"));
        MemoryFileSystem fs = sorting ? current_database() : old_database();
        if (symlink) {
          fs.put_symlink(c.file, "/elsewhere/" + std::string(c.file));
        } else {
          fs.set_links(c.file, 2);
        }
        const auto before = fs.snapshot();
        ProgramRun run = sorting ? sort_run(fs) : fix_run(fs);
        const bool uses = sorting ? c.sort_uses : c.fix_uses;
        if (!uses) {
          EXPECT_EQ(run.status, kExitDone) << run.errors;
          continue;
        }
        EXPECT_EQ(run.status, kExitFailed);
        EXPECT_THAT(run.errors, StartsWith(sorting ? "zt-sort: " : "zt-fix: "));
        EXPECT_THAT(run.errors,
                    HasSubstr(symlink ? std::string(c.file) +
                                            " is a symbolic link (to "
                                            "/elsewhere/" +
                                            c.file + ")"
                                      : std::string(c.file) +
                                            " has 2 names (hard links)"));
        EXPECT_TRUE(fs.snapshot() == before);
      }
    }
  }
}

// The directory as a run of the program killed at its first rename leaves
// it: the replacement committed, its journal there, no file in place yet.
// A temporary cut short had not reached the disk whole: the next run undoes
// the replacement instead of finishing it.
MemoryFileSystem cut_short_at_first_rename(bool sorting, bool temporary_whole) {
  MemoryFileSystem fs = sorting ? current_database() : old_database();
  MemoryFileSystem probe = fs;
  sorting ? sort_run(probe) : fix_run(probe);
  const std::vector<std::string>& log = probe.log();
  auto rename = std::find_if(log.begin(), log.end(), [](const std::string& c) {
    return c.rfind("rename ", 0) == 0;
  });
  fs.crash_at(rename - log.begin() + 1);
  sorting ? sort_run(fs) : fix_run(fs);
  fs = MemoryFileSystem::restored(fs.crash_states().front().entries);
  RecoveryPlan plan = plan_recovery(fs);
  EXPECT_EQ(plan.action, RecoveryPlan::Action::kFinish);
  if (!temporary_whole && !plan.entries.empty())
    fs.put(plan.entries.back().temp, "cut short");
  return fs;
}

// A run another run holds the directory against is refused before it
// touches anything, a journal that run may be writing or finishing
// included; once free, a run takes the lock, then settles the journal and
// tells the user what it did.
TEST(DirectoryLock, ASecondRunIsRefusedAndZtCheckSaysSo) {
  enum class Journal { kNone, kToFinish, kToUndo };
  struct Case {
    const char* what;
    Journal journal;
    const char* note;  // what the free run says first, of the journal
  } cases[] = {
      {"no journal", Journal::kNone, ""},
      {"a replacement to finish", Journal::kToFinish, "was finished"},
      {"a replacement to undo", Journal::kToUndo,
       "had not reached the disk whole and was undone; the data files are as "
       "they were before it\n"},
  };
  for (const Case& c : cases) {
    for (bool sorting : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (sorting ? " zt-sort" : " zt-fix"));
      MemoryFileSystem fs =
          c.journal == Journal::kNone
              ? (sorting ? current_database() : old_database())
              : cut_short_at_first_rename(sorting,
                                          c.journal == Journal::kToFinish);
      fs.set_locked_elsewhere(true);
      const auto before = fs.snapshot();

      // zt-check says so, and opens no data file: that would break the
      // run's watch on it.
      const std::size_t calls_before = fs.log().size();
      CheckReport report = examine_database(fs);
      EXPECT_TRUE(report.locked());
      EXPECT_EQ(report.status(), kExitFailed);
      EXPECT_THAT(problem_line(report, report.problems.front()),
                  HasSubstr("a zt-sort or zt-fix run is at work"));
      for (std::size_t i = calls_before; i < fs.log().size(); ++i)
        EXPECT_NE(fs.log()[i].rfind("open ", 0), 0u) << fs.log()[i];

      ProgramRun run = sorting ? sort_run(fs) : fix_run(fs);
      EXPECT_EQ(run.status, kExitFailed);
      EXPECT_EQ(run.errors, std::string(sorting ? "zt-sort: " : "zt-fix: ") +
                                std::string(kDirectoryBusy) + "\n");
      EXPECT_TRUE(fs.snapshot() == before);

      // Free again, the run takes the lock for itself.
      fs.set_locked_elsewhere(false);
      EXPECT_FALSE(examine_database(fs).locked());
      run = sorting ? sort_run(fs) : fix_run(fs);
      EXPECT_TRUE(fs.locked());
      EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
      if (*c.note == '\0') {
        EXPECT_EQ(run.status, kExitDone) << run.errors;
        EXPECT_EQ(run.errors,
                  sorting ? "zt-sort: 3 reviews sorted, 1 latest entry "
                            "renumbered\n"
                          : "zt-fix: 3 reviews converted to the 4.00 layout\n");
      } else {
        EXPECT_THAT(run.errors,
                    StartsWith(std::string(sorting ? "zt-sort: " : "zt-fix: ") +
                               "a sort or conversion cut short by an earlier "
                               "run "));
        EXPECT_THAT(run.errors, HasSubstr(c.note));
      }
    }
  }
}

TEST(SortLog, ALinkIsLeftAloneAndAnUnwrittenLogNotLeftEmpty) {
  // A failure to report: the title file is a directory.
  auto failing = [] {
    MemoryFileSystem fs = current_database();
    fs.put("TITLE.ZTF", "");
    fs.make_directory("TITLE.ZTF");
    return fs;
  };
  {
    MemoryFileSystem fs = failing();
    fs.put_symlink("ZT-SORT.ERR", "/etc/passwd");
    ProgramRun run = sort_run(fs);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_THAT(run.errors, HasSubstr("(not recorded: open ZT-SORT.ERR"));
    EXPECT_EQ(fs.snapshot().at("ZT-SORT.ERR").data, "/etc/passwd");
    EXPECT_TRUE(fs.snapshot().at("ZT-SORT.ERR").symlink);
  }
  {
    // Every write fails from the log's on: the disk is full.
    MemoryFileSystem probe = failing();
    sort_run(probe);
    long write_call = 0;
    for (std::size_t i = 0; i < probe.log().size(); ++i) {
      if (probe.log()[i] == "write ZT-SORT.ERR") write_call = i + 1;
    }
    ASSERT_NE(write_call, 0);
    MemoryFileSystem fs = failing();
    fs.fail_call(write_call, ENOSPC);
    ProgramRun run = sort_run(fs);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_THAT(run.errors, HasSubstr("(not recorded: write ZT-SORT.ERR"));
    EXPECT_FALSE(fs.exists("ZT-SORT.ERR"));
  }
}

}  // namespace
}  // namespace zt
