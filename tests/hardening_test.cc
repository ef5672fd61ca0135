// What the programs refuse about their directory rather than their data:
// links where the data files belong, a directory another run holds, and a
// log that is a link or cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "check/check_program.h"
#include "common/records.h"
#include "fix/fix_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Three reviews, out of order: zt-sort would rewrite them.
MemoryFileSystem current_database() {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", std::string(3 * kReviewLength, 'r'));
  fs.put("INDEX.ZTF", std::string(3 * kIndexLength, 'i'));
  fs.put("TITLE.ZTF", "CCCCCCCCBBBBBBBBAAAAAAAA");
  fs.put("LATEST.ZTF", latest_entry(1));
  return fs;
}

// Three reviews in the 3.00 layout: zt-fix would convert them.
MemoryFileSystem old_database() {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", std::string(3 * kOldReviewLength, 'r'));
  fs.put("INDEX.ZTF", std::string(3 * kOldIndexLength, 'i'));
  fs.put("TITLE.ZTF", "CCCCCCCCBBBBBBBBAAAAAAAA");
  fs.put("LATEST.ZTF", latest_entry(1));
  return fs;
}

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

TEST(DirectoryLock, ASecondRunIsRefusedAndZtCheckSaysSo) {
  for (bool sorting : {true, false}) {
    SCOPED_TRACE(sorting ? "zt-sort" : "zt-fix");
    MemoryFileSystem fs = sorting ? current_database() : old_database();
    fs.set_locked_elsewhere(true);
    const auto before = fs.snapshot();

    CheckReport report = examine_database(fs);
    EXPECT_TRUE(report.locked);
    const DryRun& forecast = sorting ? report.sort.dry.run : report.fix.dry.run;
    EXPECT_EQ(forecast.status, kExitFailed);
    EXPECT_THAT(forecast.message, HasSubstr(std::string(kDirectoryBusy)));

    ProgramRun run = sorting ? sort_run(fs) : fix_run(fs);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_EQ(run.errors, std::string(sorting ? "zt-sort: " : "zt-fix: ") +
                              std::string(kDirectoryBusy) + "\n");
    EXPECT_EQ(run.errors, forecast.message);
    EXPECT_TRUE(fs.snapshot() == before);

    // Free again, the run takes the lock for itself.
    fs.set_locked_elsewhere(false);
    EXPECT_FALSE(examine_database(fs).locked);
    EXPECT_EQ((sorting ? sort_run(fs) : fix_run(fs)).status, kExitDone);
    EXPECT_TRUE(fs.locked());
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
