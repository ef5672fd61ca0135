// What the programs refuse about their directory rather than their data:
// links where the data files belong, a directory another run holds, and a
// log that is a link or cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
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

// A lock file that cannot be used (a FIFO, another user's that this one
// may not make again) stops every run that would write, recovery included,
// naming it, and touching nothing; a run that has nothing to write goes on
// without the lock.  zt-check reports the lock unknown, saying why, and
// the dry run foresees the refusal.
TEST(DirectoryLock, ALockFileInTheWayStopsOnlyARunThatWouldWrite) {
  const std::string trouble =
      "ZT-TOOLS.LCK is a FIFO, not a lock file, and belongs to nobody: ask "
      "them or the superuser to remove it";
  struct Case {
    const char* what;
    bool sorting;
    std::function<MemoryFileSystem()> database;
    bool writes;
    bool delete_temporaries = false;
  } cases[] = {
      {"sort out of order", true, [] { return current_database(); }, true},
      {"sort in order", true, [] { return current_database(true); }, false},
      {"sort in order, deleting a temporary not ours", true,
       [] {
         MemoryFileSystem fs = current_database(true);
         fs.put("INDEX.TMP", "a DOS run's");
         return fs;
       },
       true, true},
      {"sort with a replacement to finish", true,
       [] { return cut_short_at_first_rename(true, true); }, true},
      {"sort with a replacement to undo", true,
       [] { return cut_short_at_first_rename(true, false); }, true},
      {"fix of 3.00 data", false, [] { return old_database(); }, true},
      {"fix with a replacement to finish", false,
       [] { return cut_short_at_first_rename(false, true); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = c.database();
    fs.set_lock_trouble(trouble);
    const auto before = fs.snapshot();
    const std::string program = c.sorting ? "zt-sort" : "zt-fix";

    CheckReport report = examine_database(fs);
    EXPECT_EQ(report.lock, LockState::kUnknown);
    EXPECT_EQ(report.lock_trouble, trouble);
    SortOptions options;
    options.delete_temporaries = c.delete_temporaries;
    // Said: only the lock's trouble, not the line of what was done.
    options.quiet = true;
    if (c.sorting) {
      SortDryRun dry = dry_run_sort(fs, options);
      EXPECT_EQ(dry.run.status, c.writes ? kExitFailed : kExitDone);
      if (c.writes) {
        EXPECT_THAT(dry.run.message, HasSubstr(trouble));
      }
      EXPECT_TRUE(fs.snapshot() == before);
    }

    ScreenModel screen;
    ProgramRun run =
        c.sorting
            ? run_program(fs, screen,
                          [&](Runtime& rt) { return run_sort(rt, options); })
            : fix_run(fs);
    EXPECT_FALSE(fs.locked());
    if (c.writes) {
      EXPECT_EQ(run.status, kExitFailed);
      EXPECT_EQ(run.errors,
                program + ": " + trouble + "; nothing was changed\n");
      EXPECT_TRUE(fs.snapshot() == before);
    } else {
      EXPECT_EQ(run.status, kExitDone) << run.errors;
      EXPECT_EQ(run.errors, "");
    }
  }
}

// The lock file is made for exactly the classes that may write the reviews,
// with the reviews' group where the group may: others could otherwise hold
// a read lock on it for ever, and a member of the group be kept out.
TEST(DirectoryLock, TheLockFileGetsTheBitsOfThoseWhoMayWriteTheReviews) {
  struct Case {
    unsigned review;  // REVIEW.ZTF's bits
    unsigned lock;
    bool group;  // the lock file takes REVIEW.ZTF's group
  } cases[] = {
      {0644, 0600, false}, {0600, 0600, false}, {0444, 0600, false},
      {0664, 0660, true},  {0660, 0660, true},  {0620, 0660, true},
      {0666, 0666, true},  {0646, 0606, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.review));
    MemoryFileSystem fs = current_database();
    fs.put("REVIEW.ZTF", fs.contents("REVIEW.ZTF"), c.review);
    fs.set_owner_of("REVIEW.ZTF", 1001, 1500);
    const std::optional<unsigned> group =
        c.group ? std::optional<unsigned>(1500) : std::nullopt;
    EXPECT_EQ(lock_file_mode(fs).mode, c.lock);
    EXPECT_EQ(lock_file_mode(fs).group, group);
    sort_run(fs);
    EXPECT_TRUE(fs.locked());
    EXPECT_EQ(fs.lock_mode(), c.lock);
    EXPECT_EQ(fs.lock_group(), group);
  }
  // Without a review file, the journal's (a recovery's) bits; else the
  // owner's alone.
  MemoryFileSystem fs;
  EXPECT_EQ(lock_file_mode(fs).mode, 0600u);
  fs.put("ZT-REPL.JNL", "", 0664);
  EXPECT_EQ(lock_file_mode(fs).mode, 0660u);
  fs.put("review.ztf", "", 0666);
  EXPECT_EQ(lock_file_mode(fs).mode, 0666u);
}

// A program started with one of the database's files as a descriptor is
// refused before anything is read or written, in words that say which
// descriptor is which file; the line goes to whichever of standard error
// and standard output is not one of them.
TEST(InheritedDescriptors, OneOfTheDatabasesFilesIsRefusedOnAStreamThatIsNot) {
  using Stream = InheritedRefusal::Stream;
  struct Case {
    std::vector<std::pair<int, std::string>> inherited;
    Stream stream;
    std::string said;  // after "zt-x: "; empty for no refusal
  } cases[] = {
      {{}, Stream::kError, ""},
      {{{1, "NOTES.TXT"}, {0, "NOTES.TXT"}}, Stream::kError, ""},
      {{{1, "REVIEW.ZTF"}},
       Stream::kError,
       "standard output is REVIEW.ZTF, a file of this database: run zt-x "
       "again with it elsewhere; nothing was changed"},
      {{{2, "LATEST.ZTF"}},
       Stream::kOutput,
       "standard error is LATEST.ZTF, a file of this database: run zt-x again "
       "with it elsewhere; nothing was changed"},
      {{{1, "REVIEW.ZTF"}, {2, "INDEX.ZTF"}}, Stream::kNone, ""},
      {{{0, "review.ztf"}},
       Stream::kError,
       "standard input is review.ztf, a file of this database: run zt-x again "
       "with it elsewhere; nothing was changed"},
      {{{0, "NOTES.TXT"}, {3, "INDEX.ZTF"}, {7, "TITLE.ZTF"}},
       Stream::kError,
       "descriptor 3 is INDEX.ZTF and descriptor 7 is TITLE.ZTF, files of "
       "this database: run zt-x again with them elsewhere; nothing was "
       "changed"},
      {{{1, "ZT-REPL.JNL"}},
       Stream::kError,
       "standard output is ZT-REPL.JNL, a file of this database: run zt-x "
       "again with it elsewhere; nothing was changed"},
      {{{1, "ZT-TOOLS.LCK"}},
       Stream::kError,
       "standard output is ZT-TOOLS.LCK, a file of this database: run zt-x "
       "again with it elsewhere; nothing was changed"},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs = current_database();
    fs.put("review.ztf", "");  // found without regard to case
    fs.remove("REVIEW.ZTF");
    fs.put("NOTES.TXT", "someone else's");
    fs.put("ZT-REPL.JNL", "");
    fs.put("ZT-TOOLS.LCK", "");
    std::string what;
    for (const auto& [number, name] : c.inherited) {
      fs.inherit(number, name == "REVIEW.ZTF" ? "review.ztf" : name);
      what += std::to_string(number) + " " + name + "; ";
    }
    SCOPED_TRACE(what);
    const auto before = fs.snapshot();
    std::optional<InheritedRefusal> refusal =
        refuse_inherited_files(fs, "zt-x");
    EXPECT_TRUE(fs.snapshot() == before);
    if (c.said.empty() && c.stream != Stream::kNone) {
      EXPECT_FALSE(refusal.has_value()) << refusal->line;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->stream, c.stream);
    std::string said = c.said;
    for (std::size_t at; (at = said.find("REVIEW.ZTF")) != std::string::npos;)
      said.replace(at, 10, "review.ztf");
    EXPECT_EQ(refusal->line, c.said.empty() ? "" : "zt-x: " + said);
  }
  // Each temporary the programs write counts too, and those an earlier
  // version's journal may name.
  std::vector<std::string_view> temporaries(kTemporaries.begin(),
                                            kTemporaries.end());
  temporaries.insert(temporaries.end(), kDosTemporaries.begin(),
                     kDosTemporaries.end());
  for (std::string_view temp : temporaries) {
    MemoryFileSystem fs = current_database();
    fs.put(std::string(temp), "");
    fs.inherit(1, std::string(temp));
    std::optional<InheritedRefusal> refusal =
        refuse_inherited_files(fs, "zt-x");
    ASSERT_TRUE(refusal.has_value()) << temp;
    EXPECT_THAT(refusal->line, HasSubstr("standard output is " +
                                         std::string(temp) + ", a file"));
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
