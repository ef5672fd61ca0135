// What the programs do on the media a DOS database lives on, and with the
// way a run can be stopped there: write-protected files (the read-only
// attribute), a read-only medium, an interrupt at any moment, a full disk,
// a file system that keeps no locks.  One table, each row a directory, a
// program and what must come of it; then the watch on the data files
// another program may open or change meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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

enum class Program { kSort, kFix, kCheck };

struct Outcome {
  int status;
  std::string errors;
  std::string output;  // zt-check's report
};

Outcome run(MemoryFileSystem& fs, Program program) {
  ScreenModel screen;
  if (program == Program::kCheck) {
    std::ostringstream out, errors;
    int status = run_check(fs, out, false, errors);
    return {status, errors.str(), out.str()};
  }
  ProgramRun result =
      program == Program::kSort
          ? run_program(fs, screen,
                        [](Runtime& rt) {
                          return run_sort(rt, SortOptions{.quiet = true});
                        })
          : run_program(fs, screen,
                        [](Runtime& rt) {
                          FixOptions options;
                          options.quiet = true;
                          return run_fix(rt, options);
                        },
                        {"y"});
  return {result.status, result.errors, ""};
}

// What the same program run dry over the directory says it would do.
DryRun forecast(MemoryFileSystem& fs, Program program) {
  return program == Program::kSort ? dry_run_sort(fs).run : dry_run_fix(fs).run;
}

bool creates_or_writes(const std::string& call) {
  for (const char* op : {"write ", "delete ", "rename ", "chmod ", "chown "}) {
    if (call.rfind(op, 0) == 0) return true;
  }
  return false;
}

struct MediaCase {
  const char* what;
  std::function<MemoryFileSystem()> build;
  Program program;
  int status;
  const char* says;  // a piece of standard error (or the report)
  // What must hold afterwards, given the directory before and after.
  std::function<void(const MemoryFileSystem& before,
                     const MemoryFileSystem& after)>
      check;
};

void unchanged(const MemoryFileSystem& before, const MemoryFileSystem& after) {
  EXPECT_EQ(after.snapshot(), before.snapshot());
}

// Alice (1001) runs on her database in root's directory that anyone may
// write, with the sticky bit; the index belongs to `index_owner` (bob is
// 1002).
MemoryFileSystem alices_in_sticky_directory(unsigned index_owner) {
  MemoryFileSystem fs = current_database();
  fs.set_user(1001, {1001}, false);
  for (const char* name :
       {"REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF"})
    fs.set_owner_of(name, 1001, 1001);
  fs.set_owner_of("INDEX.ZTF", index_owner, 1001);
  fs.set_directory(0, 0, 01777);
  fs.set_user_name(1002, "bob");
  return fs;
}

const MediaCase kMedia[] = {
    // A mode without write bits is how FAT shows the DOS read-only
    // attribute: DOS refused to write such a file, and so does every run,
    // the superuser's (the in-memory directory's default) included.
    {"a write-protected review file, to be sorted",
     [] {
       MemoryFileSystem fs = current_database();
       fs.put("REVIEW.ZTF", fs.contents("REVIEW.ZTF"), 0444);
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: REVIEW.ZTF is write-protected (read-only); nothing was "
     "changed (to have it rewritten, lift the protection first: chmod u+w "
     "REVIEW.ZTF)\n",
     unchanged},
    {"a write-protected index, to be converted",
     [] {
       MemoryFileSystem fs = old_database();
       fs.put("INDEX.ZTF", fs.contents("INDEX.ZTF"), 0444);
       return fs;
     },
     Program::kFix, kExitFailed,
     "zt-fix: INDEX.ZTF is write-protected (read-only); nothing converted",
     unchanged},
    {"a write-protected latest list that does not change",
     [] {
       MemoryFileSystem fs = current_database();
       fs.put("LATEST.ZTF", latest_entry(2), 0444);  // stays review 2
       return fs;
     },
     Program::kSort, kExitDone, "",
     [](const MemoryFileSystem&, const MemoryFileSystem& after) {
       EXPECT_EQ(after.contents("TITLE.ZTF"), "AAAAAAAABBBBBBBBCCCCCCCC");
       EXPECT_EQ(after.mode("LATEST.ZTF"), 0444u);
     }},
    {"write-protected files in order: nothing to write, nothing refused",
     [] {
       MemoryFileSystem fs = current_database(true);
       for (const char* name : {"REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF"})
         fs.put(name, fs.contents(name), 0444);
       return fs;
     },
     Program::kSort, kExitDone, "", unchanged},
    // A CD or a write-protected stick: no lock file can be made there, the
    // data files are opened for reading only, and nothing is written.
    {"in-order data on a read-only medium",
     [] {
       MemoryFileSystem fs = current_database(true);
       fs.set_lock_unavailable(true);
       return fs;
     },
     Program::kSort, kExitDone, "",
     [](const MemoryFileSystem& before, const MemoryFileSystem& after) {
       EXPECT_EQ(after.snapshot(), before.snapshot());
       for (const std::string& call : after.log())
         EXPECT_FALSE(creates_or_writes(call)) << call;
     }},
    // A full disk: the temporaries are removed before the log is written,
    // so that the log has their room.
    {"a full disk while the sorted files are written",
     [] {
       MemoryFileSystem fs = current_database();
       MemoryFileSystem clean = fs;
       run(clean, Program::kSort);
       const auto& log = clean.log();
       fs.fail_call(std::find(log.begin(), log.end(), "write ZTREVIEW.TMP") -
                        log.begin() + 1,
                    ENOSPC);
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: Error 61 in line 900 (recorded in ZT-SORT.ERR)",
     [](const MemoryFileSystem&, const MemoryFileSystem& after) {
       const auto& log = after.log();
       auto at = [&](const std::string& call) {
         return std::find(log.begin(), log.end(), call) - log.begin();
       };
       EXPECT_LT(at("delete ZTREVIEW.TMP"), at("open ZT-SORT.ERR"));
       EXPECT_FALSE(after.exists("ZTREVIEW.TMP"));
       EXPECT_FALSE(after.exists("ZT-REPL.JNL"));
     }},
    // What would stop a rename after the commit point, seen before anything
    // is written.  The in-memory directory enforces each as the system
    // does: a run that did not look first would fail half way instead.
    {"an immutable index, to be sorted",
     [] {
       MemoryFileSystem fs = current_database();
       fs.set_attributes("INDEX.ZTF", true, false);
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: INDEX.ZTF is immutable (chattr +i), which stops its "
     "replacement; nothing was changed (to have it rewritten, lift the "
     "attribute first: chattr -i INDEX.ZTF)\n",
     unchanged},
    {"an append-only title file, to be sorted",
     [] {
       MemoryFileSystem fs = current_database();
       fs.set_attributes("TITLE.ZTF", false, true);
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: TITLE.ZTF is append-only (chattr +a)", unchanged},
    {"an index that is a mount point, to be converted",
     [] {
       MemoryFileSystem fs = old_database();
       fs.set_mount_root("INDEX.ZTF", true);
       return fs;
     },
     Program::kFix, kExitFailed,
     "zt-fix: INDEX.ZTF is a mount point (a file or file system is mounted "
     "on it), which no rename can replace; nothing converted",
     unchanged},
    {"a latest list that is a mount point and must be renumbered",
     [] {
       MemoryFileSystem fs = current_database();
       fs.set_mount_root("LATEST.ZTF", true);
       return fs;
     },
     Program::kSort, kExitFailed, "zt-sort: LATEST.ZTF is a mount point",
     unchanged},
    {"a write-protected latest list that must be renumbered",
     [] {
       MemoryFileSystem fs = current_database();
       fs.put("LATEST.ZTF", latest_entry(1), 0444);  // review 1 becomes 3
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: LATEST.ZTF is write-protected (read-only); nothing was "
     "changed",
     unchanged},
    {"out-of-order data on a read-only medium",
     [] {
       MemoryFileSystem fs = current_database();
       fs.set_directory_access({.read_only_medium = true});
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: REVIEW.ZTF cannot be replaced: the directory is on a "
     "read-only medium; nothing was changed (to have it rewritten, mount it "
     "for writing first)\n",
     unchanged},
    {"out-of-order data with no latest list on a read-only medium",
     [] {
       MemoryFileSystem fs = current_database();
       fs.remove("LATEST.ZTF");  // one the run would have to create
       fs.set_directory_access({.read_only_medium = true});
       return fs;
     },
     Program::kSort, kExitFailed,
     "the directory is on a read-only medium; nothing was changed", unchanged},
    {"no title file on a read-only medium, where it would be made",
     [] {
       MemoryFileSystem fs = current_database();
       fs.remove("TITLE.ZTF");
       fs.set_directory_access({.read_only_medium = true});
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: TITLE.ZTF cannot be replaced: the directory is on a "
     "read-only medium",
     unchanged},
    {"in-order data on a read-only medium, nothing to write",
     [] {
       MemoryFileSystem fs = current_database(true);
       fs.set_directory_access({.read_only_medium = true});
       return fs;
     },
     Program::kSort, kExitDone, "", unchanged},
    {"4.00 data on a read-only medium, to be converted",
     [] {
       MemoryFileSystem fs = current_database(true);
       fs.set_directory_access({.read_only_medium = true});
       return fs;
     },
     Program::kFix, kExitFailed,
     "zt-fix: REVIEW.ZTF and INDEX.ZTF are already in the 4.00 layout",
     unchanged},
    {"3.00 data in a directory this user may not change",
     [] {
       MemoryFileSystem fs = old_database();
       fs.set_directory_access({.may_change_entries = false});
       return fs;
     },
     Program::kFix, kExitFailed,
     "zt-fix: REVIEW.ZTF cannot be replaced: this user may not change the "
     "directory's entries (its permissions); nothing converted",
     unchanged},
    {"an immutable directory, to be sorted",
     [] {
       MemoryFileSystem fs = current_database();
       fs.set_directory_attributes(true, false);
       return fs;
     },
     Program::kSort, kExitFailed,
     "zt-sort: REVIEW.ZTF cannot be replaced: the directory is immutable "
     "(chattr +i)",
     unchanged},
    {"an append-only directory, to be converted",
     [] {
       MemoryFileSystem fs = old_database();
       fs.set_directory_attributes(false, true);
       return fs;
     },
     Program::kFix, kExitFailed,
     "zt-fix: REVIEW.ZTF cannot be replaced: the directory is append-only "
     "(chattr +a)",
     unchanged},
    // Alice's database in a directory anyone may write, with the sticky
    // bit: she may write another user's index, not rename over it.
    {"another user's index in a sticky directory",
     [] { return alices_in_sticky_directory(1002); }, Program::kSort,
     kExitFailed,
     "zt-sort: INDEX.ZTF belongs to user bob in a directory with the "
     "sticky bit, where only its owner, the directory's owner (0) or the "
     "superuser may replace it; nothing was changed",
     unchanged},
    {"her own files in a sticky directory",
     [] { return alices_in_sticky_directory(1001); }, Program::kSort, kExitDone,
     "",
     [](const MemoryFileSystem&, const MemoryFileSystem& after) {
       EXPECT_EQ(after.contents("TITLE.ZTF"), "AAAAAAAABBBBBBBBCCCCCCCC");
     }},
    // Locks a file system cannot test are reported as unknown, and the rest
    // as usual.
    {"zt-check where the file system keeps no locks",
     [] {
       MemoryFileSystem fs = current_database(true);
       fs.set_lock_unknown(true);
       return fs;
     },
     Program::kCheck, kExitDone,
     "Lock         unknown: this file system cannot tell whether a run is "
     "at work",
     unchanged},
};

TEST(Media, EachRowGivesItsOutcomeAndTheForecastAgrees) {
  for (const MediaCase& c : kMedia) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = c.build();
    const MemoryFileSystem before = fs;
    DryRun dry;
    if (c.program != Program::kCheck) {
      MemoryFileSystem view = c.build();
      view.clear_fault();
      dry = forecast(view, c.program);
    }
    Outcome outcome = run(fs, c.program);
    EXPECT_EQ(outcome.status, c.status) << outcome.errors;
    EXPECT_THAT(c.program == Program::kCheck ? outcome.output : outcome.errors,
                HasSubstr(c.says));
    EXPECT_EQ(fs.open_handles(), 0);
    c.check(before, fs);
    // What the run was refused, the dry run foresees; a failure of the
    // disk it cannot.
    if (c.program != Program::kCheck &&
        outcome.errors.find("Error") == std::string::npos) {
      EXPECT_EQ(dry.status, outcome.status);
      EXPECT_EQ(dry.message, outcome.errors);
    }
  }
}

// Every way of stopping a run removes what it made: at every call of a
// sort, each of its temporaries that exists, and the journal once it is
// made, is armed for removal until the commit point.
TEST(Media, NoTemporaryExistsUnarmedUntilTheCommitPoint) {
  for (Program program : {Program::kSort, Program::kFix}) {
    SCOPED_TRACE(program == Program::kSort ? "zt-sort" : "zt-fix");
    MemoryFileSystem fs =
        program == Program::kSort ? current_database() : old_database();
    bool committed = false;
    long checked = 0;
    fs.before_call = [&](long, const std::string& call) {
      if (call == "sync ZT-REPL.JNL") committed = true;
      if (committed) return;
      const std::vector<std::string> armed = fs.removed_if_interrupted();
      for (std::string_view temp : kTemporaries) {
        const std::string name(temp);
        if (!fs.exists(name)) continue;
        ++checked;
        EXPECT_NE(std::find(armed.begin(), armed.end(), name), armed.end())
            << name << " unarmed at " << call;
      }
      if (fs.exists("ZT-REPL.JNL")) {
        EXPECT_NE(std::find(armed.begin(), armed.end(), "ZT-REPL.JNL"),
                  armed.end())
            << call;
      }
    };
    EXPECT_EQ(run(fs, program).status, kExitDone);
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(fs.removed_if_interrupted().empty());
  }
}

// Another program beside the run: one that holds a data file when the run
// starts, one that opens it or changes it while the run works.  The first
// is refused before anything is written; the others at the commit, the
// temporaries removed; the data files as they were (with the other
// program's change), nothing logged.
TEST(Media, AnotherProgramsHoldOrChangeIsNeverLost) {
  struct Case {
    const char* what;
    Program program;
    const char* at;  // the call before which the other program acts
    std::function<void(MemoryFileSystem&)> act;
    const char* says;
  } cases[] = {
      {"zt-sort: the application holds the reviews", Program::kSort, nullptr,
       [](MemoryFileSystem& fs) {
         fs.hold_elsewhere("REVIEW.ZTF", "process 4711, dosbox");
       },
       "zt-sort: REVIEW.ZTF is open in another program (process 4711, "
       "dosbox): close it and run again\n"},
      {"zt-fix: a holder nobody may see holds the index", Program::kFix,
       nullptr,
       [](MemoryFileSystem& fs) { fs.hold_elsewhere("INDEX.ZTF", ""); },
       "zt-fix: INDEX.ZTF is open in another program: close it and run "
       "again\n"},
      {"zt-sort: the application opens the latest list meanwhile",
       Program::kSort, "sync ZTREVIEW.TMP",
       [](MemoryFileSystem& fs) {
         fs.hold_elsewhere("LATEST.ZTF", "process 4711, dosbox");
       },
       "zt-sort: LATEST.ZTF was opened by another program while zt-sort was "
       "running (process 4711, dosbox): close it and run again; nothing was "
       "changed\n"},
      {"zt-sort: a review appended meanwhile", Program::kSort,
       "sync ZTREVIEW.TMP",
       [](MemoryFileSystem& fs) {
         fs.write_elsewhere("REVIEW.ZTF", 3 * kReviewLength,
                            std::string(kReviewLength, 'n'));
         fs.write_elsewhere("INDEX.ZTF", 3 * kIndexLength,
                            std::string(kIndexLength, 'n'));
         fs.write_elsewhere("TITLE.ZTF", 3 * kTitleLength, "NNNNNNNN");
       },
       "zt-sort: REVIEW.ZTF changed while zt-sort was running (is the "
       "application using the database?); nothing was changed\n"},
      {"zt-fix: a review edited in place meanwhile", Program::kFix,
       "sync ZTREVIEW.TMP",
       [](MemoryFileSystem& fs) {
         fs.write_elsewhere("REVIEW.ZTF", 100, "edited");
       },
       "zt-fix: REVIEW.ZTF changed while zt-fix was running (is the "
       "application using the database?); nothing was changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs =
        c.program == Program::kSort ? current_database() : old_database();
    if (c.at == nullptr) {
      c.act(fs);
    } else {
      fs.before_call = [&](long, const std::string& call) {
        if (call != c.at) return;
        fs.before_call = nullptr;
        c.act(fs);
      };
    }
    Outcome outcome = run(fs, c.program);
    fs.before_call = nullptr;
    EXPECT_EQ(outcome.status, kExitFailed);
    EXPECT_EQ(outcome.errors, c.says);
    for (std::string_view temp : kTemporaries)
      EXPECT_FALSE(fs.exists(std::string(temp))) << temp;
    EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
    EXPECT_FALSE(fs.exists("ZT-SORT.ERR"));
    EXPECT_EQ(fs.open_handles(), 0);
    // No data file was replaced: each holds what it held, with the other
    // program's change.
    MemoryFileSystem expected =
        c.program == Program::kSort ? current_database() : old_database();
    c.act(expected);
    for (const auto& [name, entry] : expected.snapshot())
      EXPECT_EQ(contents_or_missing(fs, name), entry.data) << name;
    // A power cut after the refusal may bring back what it deleted: the
    // next run finds nothing it refuses or obeys, and leaves nothing.
    for (const auto& state : fs.crash_states_now()) {
      SCOPED_TRACE(state.what);
      MemoryFileSystem next = MemoryFileSystem::restored(state);
      EXPECT_FALSE(next.exists("ZT-REPL.JNL"));
      Outcome again = run(next, c.program);
      EXPECT_EQ(again.status, kExitDone) << again.errors;
      for (std::string_view temp : kTemporaries)
        EXPECT_FALSE(next.exists(std::string(temp))) << temp;
      EXPECT_FALSE(next.exists("ZT-REPL.JNL"));
    }
  }
}

// The re-check before the commit point reads a data file's bytes again
// unless the system proves that nobody wrote to it since it was read (a
// lease granted at the open and still held).  Changes that keep the length
// and the modification time are caught either way: by the bytes where
// there is no proof (another user's file, a share), by the broken lease
// and then the bytes where there was one, by the file's identity where it
// was saved anew by rename, which breaks no lease.
TEST(Media, TheRecheckReadsTheBytesAgainWhereNoLeaseProvesThemUnwritten) {
  auto changed = [](Program p) {
    const std::string name = p == Program::kSort ? "zt-sort" : "zt-fix";
    return name + ": REVIEW.ZTF changed while " + name +
           " was running (is the application using the database?); nothing "
           "was changed\n";
  };
  auto edit_in_place = [](MemoryFileSystem& fs) {
    fs.write_elsewhere("REVIEW.ZTF", 100, "edited", /*keep_time=*/true);
  };
  struct Case {
    const char* what;
    Program program;
    bool leases;
    std::function<void(MemoryFileSystem&)> act;  // before "sync REVIEW.TMP"
    bool refused;                                // else the run is done
  } cases[] = {
      {"a lease, nobody else", Program::kSort, true, nullptr, false},
      {"no lease, nobody else", Program::kSort, false, nullptr, false},
      {"no lease, a review edited in place, time set back", Program::kSort,
       false, edit_in_place, true},
      {"a lease broken by the editor, time set back", Program::kSort, true,
       edit_in_place, true},
      {"a lease, the reviews saved anew by rename, length and time kept",
       Program::kSort, true,
       [](MemoryFileSystem& fs) {
         std::string reviews = fs.contents("REVIEW.ZTF");
         reviews.replace(100, 6, "edited");
         fs.save_anew_elsewhere("REVIEW.ZTF", reviews);
       },
       true},
      {"no lease, the reviews saved anew by rename, length and time kept",
       Program::kSort, false,
       [](MemoryFileSystem& fs) {
         fs.save_anew_elsewhere("REVIEW.ZTF", fs.contents("REVIEW.ZTF"));
       },
       true},
      // The conversion reads the files from start to end, summing them
      // only where no lease was granted at the open.
      {"zt-fix: a lease, nobody else", Program::kFix, true, nullptr, false},
      {"zt-fix: no lease, nobody else", Program::kFix, false, nullptr, false},
      {"zt-fix: no lease, a review edited in place, time set back",
       Program::kFix, false, edit_in_place, true},
      {"zt-fix: a lease broken by the editor, time set back", Program::kFix,
       true, edit_in_place, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs =
        c.program == Program::kSort ? current_database() : old_database();
    fs.set_leases(c.leases);
    const MemoryFileSystem::Entries before = fs.snapshot();
    std::size_t recheck_from = 0;
    fs.before_call = [&](long, const std::string& call) {
      if (call != "sync ZTREVIEW.TMP" || recheck_from != 0) return;
      recheck_from = fs.log().size();
      if (c.act) c.act(fs);
    };
    Outcome outcome = run(fs, c.program);
    fs.before_call = nullptr;
    ASSERT_GT(recheck_from, 0u);
    const auto& log = fs.log();
    const auto rereads = std::count_if(
        log.begin() + recheck_from, log.end(), [](const std::string& call) {
          return call.rfind("read ", 0) == 0 && call.ends_with(".ZTF");
        });
    if (!c.refused) {
      EXPECT_EQ(outcome.status, kExitDone) << outcome.errors;
      // What a lease proves is not read again; without one, every data
      // file the run read is.
      if (c.leases) {
        EXPECT_EQ(rereads, 0);
      } else {
        EXPECT_GE(rereads, c.program == Program::kSort ? 4 : 2);
      }
      continue;
    }
    EXPECT_EQ(outcome.status, kExitFailed);
    EXPECT_EQ(outcome.errors, changed(c.program));
    EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
    for (const auto& [name, entry] : before) {
      if (name != "REVIEW.ZTF") {
        EXPECT_EQ(contents_or_missing(fs, name), entry.data) << name;
      }
    }
  }
}

}  // namespace
}  // namespace zt
