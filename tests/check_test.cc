// zt-check over an in-memory directory: what it concludes from each state
// of a database, that it never changes the directory, and its JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "check/check_program.h"
#include "check/report_words.h"
#include "common/records.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using SortAction = SortForecast::Action;
using FixAction = FixForecast::Action;

// Records whose bytes tell where they came from.
std::string records(int count, int length, char fill) {
  // Record i is one repeated byte, fill + i % 20, so with 'a' record 0 is all 'a' and record 19
  // all 't', while record 20 is all 'a' again. Records are distinguishable only within a run of
  // twenty, enough to show that a small file was reordered.
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += std::string(length, fill + i % 20);
  return bytes;
}
// Reviews use lower-case bytes and indexes upper-case ones, so a record copied into the wrong file
// would show. The old_ variants differ only in record length: 1186 instead of 1187 bytes for a
// review, 10 instead of 11 for an index record.
std::string reviews(int count) { return records(count, kReviewLength, 'a'); }
std::string old_reviews(int count) {
  return records(count, kOldReviewLength, 'a');
}
std::string indexes(int count) { return records(count, kIndexLength, 'A'); }
std::string old_indexes(int count) {
  return records(count, kOldIndexLength, 'A');
}

// Concatenates one fixed-width 8-byte key per review. An empty key becomes eight spaces, which is
// a blank title and not a missing one; a missing key is made by putting fewer keys than there are
// reviews.
std::string titles(const std::vector<std::string>& keys) {
  std::string bytes;
  for (const std::string& key : keys) {
    bytes += padded(key, kTitleLength);
  }
  return bytes;
}

// Builds whole entries, each with a number field right-aligned to five bytes, so "3" is stored as
// "    3" and "-1" as "   -1". The fields are text and not integers so that a test can store
// something that is no number, such as "abc".
std::string latest(const std::vector<std::string>& number_fields) {
  std::string bytes;
  // Numbers the texts from 1, matching the entry numbers of the report; a test can then tell by
  // "Latest entry 1" which entry it is looking at.
  int e = 0;
  for (const std::string& field : number_fields) {
    bytes += latest_entry(right_aligned(field, kLatestNumberWidth),
                          "Latest entry " + std::to_string(++e));
  }
  return bytes;
}

// A database of `count` reviews in the 4.00 layout with these keys.
void put_current(MemoryFileSystem& fs, const std::vector<std::string>& keys) {
  // The number of keys sets the record count of all three files, so they agree by construction.
  // Cases that need a disagreement call this first and then replace one file with put.
  int n = static_cast<int>(keys.size());
  fs.put("REVIEW.ZTF", reviews(n));
  fs.put("INDEX.ZTF", indexes(n));
  fs.put("TITLE.ZTF", titles(keys));
}

// The directory as a sort killed at its call `what` leaves it.
void sort_killed_at(MemoryFileSystem& fs, const std::string& what) {
  // Takes the directory by reference because it runs twice: once to completion on a copy, to learn
  // the sequence of calls, and once on the real one, which is stopped part way.
  auto sort_once = [](MemoryFileSystem& dir) {
    ScreenModel screen;
    run_program(dir, screen, [](Runtime& rt) { return run_sort(rt); });
  };
  // The rehearsal must start from the same files as the run to be killed. Otherwise the two call
  // sequences could differ, and the position found in the log would point at another call.
  MemoryFileSystem probe = fs;
  sort_once(probe);
  const auto& log = probe.log();
  // Turns the log position into a call number counted from 1: an entry at index 2 is call 3.
  // `what` must equal a log line exactly, as in "rename INDEX.TMP INDEX.ZTF", and the first match
  // is taken.
  fs.crash_at(std::find(log.begin(), log.end(), what) - log.begin() + 1);
  sort_once(fs);
  // Replaces the crashed file system by one built from the first of the states the crash can
  // leave. Anything set on fs beforehand that is not part of its entries is lost, so a test
  // changes the directory after this call, not before it.
  fs = MemoryFileSystem::restored(fs.crash_states().front().entries);
}

// One row of the table that both CheckStates and CheckForecasts walk through. A new row is
// therefore checked against the expectations written here and also against real runs of zt-sort
// and zt-fix on copies of the directory it builds.
struct StateCase {
  const char* what;
  void (*build)(MemoryFileSystem&);
  Layout layout;
  bool parallel_agree;
  SortAction sort;
  // Compared only when `sort` is kRewrite; the other rows carry 0 as a filler.
  std::uint64_t keeps;  // for a rewrite
  FixAction fix;
  // Also decides the expected problem list and headline: 0 demands no problems and "Good:",
  // anything else at least one problem and "Needs attention:".
  int status;
  // Must be the complete text of the Order line after its label, because the test matches it up to
  // the newline. The expected JSON values are cut out of this same text, so the wording "keys ...,
  // N blank title(s)" matters.
  const char* order;  // zt-check's own verdict on the title keys
};

const StateCase kStates[] = {
    {"an empty directory holds no database: both programs refuse it",
     [](MemoryFileSystem&) {}, Layout::kEmpty, true, SortAction::kRefuse, 0,
     FixAction::kRefuse, 1, "no review"},
    {"empty files likewise",
     [](MemoryFileSystem& fs) {
       // Unlike the directory with no files at all, existing files of length zero are nothing to
       // do for zt-fix as well, and the status is 0.
       fs.put("REVIEW.ZTF", "");
       fs.put("INDEX.ZTF", "");
       fs.put("TITLE.ZTF", "");
       fs.put("LATEST.ZTF", "");
     },
     Layout::kEmpty, true, SortAction::kNothing, 0, FixAction::kNothing, 0,
     "no review"},
    {"4.00, in order, no blank title: nothing to do",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"ALPHA", "BETA", "GAMMA"});
     },
     Layout::kCurrent, true, SortAction::kNothing, 0, FixAction::kRefuse, 0,
     "keys in order, 0 blank titles"},
    {"equal keys are in order",
     [](MemoryFileSystem& fs) {
       // Only a key smaller than the one before it counts as out of order. If equal neighbours
       // counted too, a file with duplicate titles would be rewritten on each run.
       put_current(fs, {"SAME", "SAME", "SAME"});
     },
     Layout::kCurrent, true, SortAction::kNothing, 0, FixAction::kRefuse, 0,
     "keys in order, 0 blank titles"},
    {"out of order: rewrite keeping every review",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"GAMMA", "ALPHA", "BETA"});
     },
     Layout::kCurrent, true, SortAction::kRewrite, 3, FixAction::kRefuse, 1,
     "keys out of order, 0 blank titles"},
    {"in order but blank titles: rewrite without them",
     [](MemoryFileSystem& fs) {
       // A blank key is eight spaces, and a space (0x20) is below every letter, so blanks at the
       // front are in order. The rewrite is caused by the blanks alone and keeps 4 - 2 = 2
       // reviews.
       put_current(fs, {"", "", "ALPHA", "BETA"});
     },
     Layout::kCurrent, true, SortAction::kRewrite, 2, FixAction::kRefuse, 1,
     "keys in order, 2 blank titles"},
    {"upper case sorts before lower case",
     [](MemoryFileSystem& fs) {
       // 'A' is 0x41 and 'a' is 0x61, so comparing by byte value puts APPLE first. A comparison
       // that ignored case would call both this row and its reverse in order.
       put_current(fs, {"APPLE", "apple"});
     },
     Layout::kCurrent, true, SortAction::kNothing, 0, FixAction::kRefuse, 0,
     "keys in order, 0 blank titles"},
    {"lower case before upper case is out of order",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"apple", "APPLE"});
     },
     Layout::kCurrent, true, SortAction::kRewrite, 2, FixAction::kRefuse, 1,
     "keys out of order, 0 blank titles"},
    {"bytes above 127 compare unsigned, after every ASCII letter",
     [](MemoryFileSystem& fs) {
       // The literal is split because a hex escape takes in every hex digit that follows: written
       // in one piece, the C of CLAIR would become part of the escape. As an unsigned byte 0xe9 is
       // 233, above 'Z' at 90; as a signed char it would be negative and sort first.
       put_current(fs, {"\xe9"
                        "CLAIR",
                        "ZEBRA"});
     },
     Layout::kCurrent, true, SortAction::kRewrite, 2, FixAction::kRefuse, 1,
     "keys out of order, 0 blank titles"},
    {"and after ASCII they are in order",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"ZEBRA",
                        "\xe9"
                        "CLAIR"});
     },
     Layout::kCurrent, true, SortAction::kNothing, 0, FixAction::kRefuse, 0,
     "keys in order, 0 blank titles"},
    {"lower-case file names are the same files",
     [](MemoryFileSystem& fs) {
       fs.put("review.ztf", reviews(2));
       fs.put("Index.Ztf", indexes(2));
       fs.put("title.ztf", titles({"A", "B"}));
     },
     Layout::kCurrent, true, SortAction::kNothing, 0, FixAction::kRefuse, 0,
     "keys in order, 0 blank titles"},
    {"3.00: zt-sort refuses, zt-fix converts",
     [](MemoryFileSystem& fs) {
       // Three old records are 3 * 1186 = 3558 bytes, which is no multiple of 1187, and the 30
       // index bytes are no multiple of 11, so both files point to the old layout. The keys are
       // out of order because "C" is followed by a blank.
       fs.put("REVIEW.ZTF", old_reviews(3));
       fs.put("INDEX.ZTF", old_indexes(3));
       fs.put("TITLE.ZTF", titles({"C", "", "A"}));
     },
     Layout::kOld, true, SortAction::kRefuse, 0, FixAction::kConvert, 1,
     "keys out of order, 1 blank title"},
    {"one 3.00 record, shorter than a 4.00 record, is still 3.00",
     [](MemoryFileSystem& fs) {
       // With 1186 bytes there is not even one whole record of 1187, so the file must not be taken
       // for an empty or damaged 4.00 file before the old length has been tried.
       fs.put("REVIEW.ZTF", old_reviews(1));
       fs.put("INDEX.ZTF", old_indexes(1));
       fs.put("TITLE.ZTF", titles({"A"}));
     },
     Layout::kOld, true, SortAction::kRefuse, 0, FixAction::kConvert, 1,
     "keys in order, 0 blank titles"},
    {"index file with fewer records: not clear, disagree",
     [](MemoryFileSystem& fs) {
       // The second put replaces the index file: 22 bytes, two records, against three reviews. The
       // title keys are in order, so zt-sort is forecast to do nothing, and the status of 1 comes
       // from the disagreement.
       put_current(fs, {"A", "B", "C"});
       fs.put("INDEX.ZTF", indexes(2));
     },
     Layout::kNotClear, false, SortAction::kNothing, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"a partial review record: both refuse",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"A", "B"});
       // The length is 2 * 1187 + 3 = 2377 bytes, which leaves 3 over in the current layout and 5
       // over in the old one (2 * 1186 = 2372), so neither layout fits.
       fs.put("REVIEW.ZTF", reviews(2) + "xyz");
     },
     Layout::kNotClear, false, SortAction::kRefuse, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"a review file shorter than one record: both refuse",
     [](MemoryFileSystem& fs) { fs.put("REVIEW.ZTF", "short"); },
     Layout::kNotClear, false, SortAction::kRefuse, 0, FixAction::kRefuse, 1,
     "no review"},
    {"review converted, index not (a conversion cut short): both refuse",
     [](MemoryFileSystem& fs) {
       fs.put("REVIEW.ZTF", reviews(3));
       fs.put("INDEX.ZTF", old_indexes(3));
       fs.put("TITLE.ZTF", titles({"A", "B", "C"}));
     },
     Layout::kNotClear, false, SortAction::kRefuse, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"title file shorter: its missing keys read as NUL and sort first",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"A", "B", "C"});
       fs.put("TITLE.ZTF", titles({"A", "B"}));
     },
     Layout::kCurrent, false, SortAction::kRewrite, 3, FixAction::kRefuse, 1,
     "keys out of order, 0 blank titles"},
    {"title file with bytes past the last review: zt-sort refuses",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"A", "B"});
       fs.put("TITLE.ZTF", titles({"A", "B"}) + "C");
     },
     Layout::kCurrent, false, SortAction::kRefuse, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"no title file at all",
     [](MemoryFileSystem& fs) {
       fs.put("REVIEW.ZTF", reviews(2));
       fs.put("INDEX.ZTF", indexes(2));
     },
     Layout::kCurrent, false, SortAction::kNothing, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"more than 2000 reviews: zt-sort would fail",
     [](MemoryFileSystem& fs) {
       std::vector<std::string> keys(kMaxReviews + 1, "SAME");
       put_current(fs, keys);
     },
     Layout::kCurrent, true, SortAction::kFail, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"two names that differ only by case",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"A", "B"});
       fs.put("title.ztf", titles({"A", "B"}));
     },
     Layout::kCurrent, false, SortAction::kFail, 0, FixAction::kRefuse, 1,
     "not examined: TITLE.ZTF: names that differ only by case (TITLE.ZTF, "
     "title.ztf)"},
    {"a directory where the review file belongs",
     [](MemoryFileSystem& fs) {
       fs.make_directory("REVIEW.ZTF");
       fs.put("INDEX.ZTF", indexes(1));
     },
     Layout::kNotClear, false, SortAction::kFail, 0, FixAction::kFail, 1,
     "no review"},
    {"a sort cut short between its renames: finished by either program",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"B", "A"});
       sort_killed_at(fs, "rename ZTINDEX.TMP INDEX.ZTF");
     },
     // Shown as the journal leaves them: sorted.  zt-sort's forecast is
     // the journal's replacement, finished.
     Layout::kCurrent, true, SortAction::kRecover, 0, FixAction::kRefuse, 1,
     "keys in order, 0 blank titles"},
    {"a torn journal: its temporaries deleted, the data untouched",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"B", "A"});
       sort_killed_at(fs, "rename ZTREVIEW.TMP REVIEW.ZTF");
       fs.put("ZT-REPL.JNL", fs.contents("ZT-REPL.JNL").substr(0, 20));
     },
     Layout::kCurrent, true, SortAction::kRewrite, 2, FixAction::kRefuse, 1,
     "keys out of order, 0 blank titles"},
    {"a journal whose temporary was removed by hand after a rename",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"B", "A"});
       sort_killed_at(fs, "rename ZTINDEX.TMP INDEX.ZTF");
       MemoryFileSystem::Entries entries = fs.snapshot();
       entries.erase("ZTINDEX.TMP");
       fs = MemoryFileSystem::restored(entries);
     },
     Layout::kCurrent, true, SortAction::kFail, 0, FixAction::kFail, 1,
     "keys out of order, 0 blank titles"},
    {"a directory as LATEST.ZTF stops zt-sort only when it rewrites",
     [](MemoryFileSystem& fs) {
       put_current(fs, {"B", "A"});
       fs.make_directory("LATEST.ZTF");
     },
     Layout::kCurrent, true, SortAction::kFail, 0, FixAction::kRefuse, 1,
     "keys out of order, 0 blank titles"},
};

// Only these operations may appear in the file system's log.
bool read_only(const std::vector<std::string>& log) {
  // Judges each log line by its first word; a line with no space is taken whole, since substr
  // accepts npos as a length. This is a list of what is allowed, so an operation added to the file
  // system later fails the test until it is entered here.
  for (const std::string& call : log) {
    std::string op = call.substr(0, call.find(' '));
    if (op != "list" && op != "stat" && op != "open" && op != "read" &&
        op != "close" && op != "size" && op != "samefile" && op != "locked" &&
        op != "fstat" && op != "holders")
      return false;
  }
  return true;
}

TEST(CheckStates, EachStateGivesItsLayoutForecastsAndStatus) {
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    c.build(fs);
    auto before = fs.snapshot();

    CheckReport report = examine_database(fs);
    EXPECT_EQ(layout_name(report.layout), layout_name(c.layout))
        << layout_reason(report);
    EXPECT_EQ(report.parallel_agree, c.parallel_agree)
        << parallel_detail(report);
    EXPECT_EQ(report.sort.action, c.sort) << report.sort.reason;
    if (c.sort == SortAction::kRewrite) {
      EXPECT_EQ(report.sort.keeps, c.keeps);
    }
    EXPECT_EQ(report.fix.action, c.fix) << report.fix.reason;
    EXPECT_EQ(report.status(), c.status);
    EXPECT_EQ(report.problems.empty(), c.status == 0);

    // The human report and the JSON give the same status.
    std::ostringstream out, json, errors;
    EXPECT_EQ(run_check(fs, out, false, errors), c.status);
    EXPECT_EQ(run_check(fs, json, true, errors), c.status);
    EXPECT_THAT(json.str(),
                HasSubstr("\"status\": " + std::to_string(c.status)));
    EXPECT_THAT(errors.str(), IsEmpty());
    EXPECT_THAT(out.str(),
                HasSubstr(c.status == 0 ? "Good:" : "Needs attention:"));
    // zt-check's own verdict on the keys, apart from zt-sort's forecast: in
    // the Order line, and the same in the JSON.
    const std::string order = c.order;
    EXPECT_THAT(out.str(), HasSubstr("\nOrder        " + order + "\n"));
    const bool in_order = order.rfind("keys out of order", 0) != 0;
    const std::size_t comma = order.find(", ");
    const std::string blanks =
        order.rfind("keys", 0) == 0
            ? order.substr(comma + 2, order.find(' ', comma + 2) - comma - 2)
            : "0";
    EXPECT_THAT(json.str(),
                HasSubstr(std::string("\"keys_in_order\": ") +
                          (in_order ? "true" : "false") +
                          ",\n    \"blank_titles\": " + blanks + "\n"));

    // Nothing written, created, renamed or deleted; nothing left open.
    EXPECT_TRUE(fs.snapshot() == before);
    EXPECT_TRUE(read_only(fs.log()));
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

// What a real run changed, in the form a dry run reports it.
std::vector<FileChange> changes_between(
    const std::map<std::string, MemoryFileSystem::Entry>& before,
    const std::map<std::string, MemoryFileSystem::Entry>& after) {
  // Two passes are needed: the first goes over the old names and finds what was deleted or
  // altered, the second over the new names and finds what was created. The flags after the name
  // say whether the file is gone and whether it existed before; a deleted file has size 0. Entries
  // equal before and after are left out.
  std::vector<FileChange> changes;
  for (const auto& [name, entry] : before) {
    auto now = after.find(name);
    if (now == after.end()) {
      changes.push_back({name, true, true, 0});
    } else if (!(now->second == entry)) {
      changes.push_back({name, false, true, now->second.data.size()});
    }
  }
  for (const auto& [name, entry] : after) {
    if (!before.count(name)) {
      changes.push_back({name, false, false, entry.data.size()});
    }
  }
  // Created files are appended after the others, so the list is not yet in name order. The caller
  // compares whole vectors, where a different order would count as a difference.
  std::sort(
      changes.begin(), changes.end(),
      [](const FileChange& a, const FileChange& b) { return a.name < b.name; });
  return changes;
}

// The forecasts are the programs themselves run dry: over every state, each
// says exactly what the real run on a copy then does.
TEST(CheckForecasts, EachForecastIsWhatTheProgramThenDoes) {
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    c.build(fs);
    CheckReport report = examine_database(fs);

    {
      SCOPED_TRACE("zt-sort");
      MemoryFileSystem real = fs;
      ScreenModel screen;
      SortOutcome outcome;
      // What the run did is said in the forecast's own words, not in its
      // last line.
      ProgramRun run = run_program(real, screen, [&](Runtime& rt) {
        return run_sort(rt, {.quiet = true}, &outcome);
      });
      const SortDryRun& dry = report.sort.dry;
      EXPECT_EQ(dry.run.status, run.status);
      EXPECT_EQ(dry.run.message, run.errors);
      EXPECT_EQ(dry.run.changes,
                changes_between(fs.snapshot(), real.snapshot()));
      EXPECT_EQ(dry.outcome.action, outcome.action);
      EXPECT_EQ(dry.outcome.kept, outcome.kept);
      EXPECT_EQ(dry.outcome.renumbered, outcome.renumbered);
    }
    {
      SCOPED_TRACE("zt-fix");
      MemoryFileSystem real = fs;
      ScreenModel screen;
      FixOutcome outcome;
      FixOptions quiet;
      quiet.quiet = true;
      ProgramRun run = run_program(
          real, screen,
          [&](Runtime& rt) { return run_fix(rt, quiet, &outcome); }, {"y"});
      const FixDryRun& dry = report.fix.dry;
      EXPECT_EQ(dry.run.status, run.status);
      EXPECT_EQ(dry.run.message, run.errors);
      EXPECT_EQ(dry.run.changes,
                changes_between(fs.snapshot(), real.snapshot()));
      EXPECT_EQ(dry.outcome.action, outcome.action);
      EXPECT_EQ(dry.outcome.records, outcome.records);
    }
  }
}

// A temporary left by a crash is the journal's to use, not a stray one;
// one no journal names is, and the next run deletes it.
// A replacement waiting to be finished is shown as the next run leaves the
// files; one that cannot be finished now (a data file another program
// holds, files changed by hand) says so and shows them as they are.
TEST(CheckJournal, TheDataIsShownAsTheJournalLeavesItOrPlainlyNot) {
  struct Case {
    const char* what;
    void (*change)(MemoryFileSystem&);
    CheckReport::View view;
    const char* order;  // the Order line
  } cases[] = {
      {"to be finished", [](MemoryFileSystem&) {},
       CheckReport::View::kAsTheJournalLeaves, "keys in order"},
      {"to be finished, a data file held elsewhere",
       [](MemoryFileSystem& fs) {
         fs.hold_elsewhere("TITLE.ZTF", "process 4711, dosbox");
       },
       CheckReport::View::kCannotTell, "keys out of order"},
      {"changed by hand since",
       [](MemoryFileSystem& fs) { fs.put("ZTINDEX.TMP", "changed"); },
       CheckReport::View::kCannotTell, "keys out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    put_current(fs, {"B", "A"});
    sort_killed_at(fs, "rename ZTINDEX.TMP INDEX.ZTF");
    c.change(fs);
    CheckReport report = examine_database(fs);
    EXPECT_EQ(report.view, c.view) << report.view_reason;
    std::ostringstream out;
    print_report(report, out);
    EXPECT_THAT(out.str(), HasSubstr(std::string("Order        ") + c.order));
    if (c.view == CheckReport::View::kCannotTell) {
      EXPECT_THAT(out.str(), HasSubstr("As they are now, which may not be as "
                                       "they belong together: "));
    }
  }
}

// Where the file system keeps no locks, the report says it cannot tell,
// and reports everything else as usual.
TEST(CheckLock, ALockThatCannotBeTestedIsUnknown) {
  MemoryFileSystem fs;
  put_current(fs, {"A", "B"});
  // A lock state that cannot be found out is reported but is not a problem in itself: a database
  // otherwise in order still gets kExitDone and the "Good:" line.
  fs.set_lock_unknown(true);
  std::ostringstream out, json, errors;
  EXPECT_EQ(run_check(fs, out, false, errors), kExitDone) << errors.str();
  EXPECT_THAT(out.str(), HasSubstr("Lock         unknown: "));
  EXPECT_THAT(out.str(), HasSubstr("Good: 4.00 layout, consistent and in "
                                   "order."));
  EXPECT_EQ(run_check(fs, json, true, errors), kExitDone);
  EXPECT_THAT(json.str(), HasSubstr("\"lock\": \"unknown\""));
}

TEST(CheckLeftovers, ATemporaryTheJournalNamesIsNotCalledStray) {
  MemoryFileSystem fs;
  put_current(fs, {"B", "A"});
  sort_killed_at(fs, "rename ZTINDEX.TMP INDEX.ZTF");
  CheckReport report = examine_database(fs);
  ASSERT_FALSE(report.leftovers.empty());
  for (const Leftover& l : report.leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_TRUE(l.in_journal);
    for (const Problem& problem : report.problems) {
      EXPECT_THAT(problem_line(report, problem), Not(HasSubstr(l.name + ", ")));
    }
  }

  MemoryFileSystem stray;
  put_current(stray, {"A", "B"});
  stray.put("TITLE.TMP", "left");
  report = examine_database(stray);
  ASSERT_EQ(report.leftovers.size(), 1u);
  EXPECT_FALSE(report.leftovers[0].in_journal);
  EXPECT_FALSE(report.leftovers[0].sort_deletes) << "nothing to sort: kept";
  EXPECT_EQ(report.status(), kExitFailed);
  // No journal marks it as the programs' own: they refuse it, and say why.
  EXPECT_TRUE(report.leftovers[0].not_ours);
  EXPECT_THAT(problem_line(report, report.problems.back()),
              HasSubstr("TITLE.TMP, 4 bytes, was not left by zt-sort or "
                        "zt-fix: it may hold the title keys"));
}

// An index or title file shorter than the reviews is short; records of NUL
// bytes alone, what a run over a short file writes, are made up, wherever
// they lie (a sort puts NUL keys first).  A 4.00 index record of NUL bytes
// with the space zt-fix's widened field 2 gets is made up too; one real byte
// makes a record real.
TEST(CheckFiles, ShortAndMadeUpIndexAndTitleFiles) {
  const std::string nul_index(kIndexLength, '\0');
  const std::string converted_nul_index =
      std::string("\0\0 ", 3) + std::string(kIndexLength - 3, '\0');
  const std::string nul_key(kTitleLength, '\0');
  struct Case {
    const char* what;
    std::string index;
    std::string title;
    FileFacts::State index_state, title_state;
    std::uint64_t index_missing, index_made_up, first_made_up;
  } cases[] = {
      {"both whole", indexes(3), titles({"A", "B", "C"}),
       FileFacts::State::kPresent, FileFacts::State::kPresent, 0, 0, 0},
      {"index one short", indexes(2), titles({"A", "B", "C"}),
       FileFacts::State::kShort, FileFacts::State::kPresent, 1, 0, 0},
      {"index short and in part", indexes(1) + "xy", titles({"A", "B", "C"}),
       FileFacts::State::kShort, FileFacts::State::kPresent, 2, 0, 0},
      {"a NUL index record last", indexes(2) + nul_index,
       titles({"A", "B", "C"}), FileFacts::State::kMadeUp,
       FileFacts::State::kPresent, 0, 1, 3},
      {"a converted NUL index record first", converted_nul_index + indexes(2),
       titles({"A", "B", "C"}), FileFacts::State::kMadeUp,
       FileFacts::State::kPresent, 0, 1, 1},
      {"one real byte in it",
       std::string("\0\0x", 3) + std::string(8, '\0') + indexes(2),
       titles({"A", "B", "C"}), FileFacts::State::kPresent,
       FileFacts::State::kPresent, 0, 0, 0},
      {"a NUL key first, as a sort leaves it", indexes(3),
       nul_key + titles({"B", "C"}), FileFacts::State::kPresent,
       FileFacts::State::kMadeUp, 0, 0, 0},
      {"title short", indexes(3), titles({"A"}), FileFacts::State::kPresent,
       FileFacts::State::kShort, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    fs.put("REVIEW.ZTF", reviews(3));
    fs.put("INDEX.ZTF", c.index);
    fs.put("TITLE.ZTF", c.title);
    CheckReport report = examine_database(fs);
    EXPECT_EQ(report.index().state, c.index_state);
    EXPECT_EQ(report.title().state, c.title_state);
    EXPECT_EQ(report.index().missing_records, c.index_missing);
    EXPECT_EQ(report.index().made_up_records, c.index_made_up);
    EXPECT_EQ(report.index().first_made_up, c.first_made_up);
    const bool good = c.index_state == FileFacts::State::kPresent &&
                      c.title_state == FileFacts::State::kPresent;
    EXPECT_EQ(report.status(), good ? kExitDone : kExitFailed);
    std::ostringstream json;
    print_json(report, json);
    EXPECT_THAT(json.str(),
                HasSubstr("\"state_id\": \"" +
                          std::string(state_id(c.index_state)) + "\""));
  }
}

TEST(CheckFiles, RecordsAndPartialBytesInBothLayouts) {
  MemoryFileSystem fs;
  fs.put("review.ztf", reviews(3) + "12345");  // 3566 bytes
  fs.put("INDEX.ZTF", old_indexes(4));         // 40 bytes
  fs.put("LATEST.ZTF", latest({"1", "2"}) + "x");
  CheckReport report = examine_database(fs);

  const FileFacts& review = report.review();
  EXPECT_TRUE(review.present());
  EXPECT_EQ(review.names, std::vector<std::string>{"review.ztf"});
  EXPECT_EQ(review.bytes, 3u * 1187 + 5);
  EXPECT_EQ(review.records(), 3u);
  EXPECT_EQ(review.partial_bytes(), 5u);
  EXPECT_EQ(review.old_records(), 3u);
  EXPECT_EQ(review.old_partial_bytes(), 8u);
  EXPECT_EQ(report.index().records(), 3u);
  EXPECT_EQ(report.index().partial_bytes(), 7u);
  EXPECT_EQ(report.index().old_records(), 4u);
  EXPECT_EQ(report.index().old_partial_bytes(), 0u);
  EXPECT_EQ(report.title().state, FileFacts::State::kMissing);
  EXPECT_EQ(report.latest_entries, 2u);
  EXPECT_EQ(report.latest_file().partial_bytes(), 1u);
  EXPECT_EQ(report.layout, Layout::kNotClear);
  EXPECT_THAT(layout_reason(report), HasSubstr("no whole number"));
  EXPECT_THAT(layout_reason(report), HasSubstr("4 records of 10 bytes"));
}

TEST(CheckLatest, EntriesPointAtTheTitleKeyOfTheirReview) {
  MemoryFileSystem fs;
  // Record 2 has a blank title on purpose: an entry pointing at it must give a title of eight
  // spaces, which is different from pointing at no review.
  put_current(fs, {"DUNE", "", "EMMA", "ULYSSES"});
  // A 5-byte field holds the number as number text, right-aligned; text that
  // is no number, zero, negative or past the last review points at nothing.
  // A partial last entry, which zt-sort leaves as it is, points at nothing
  // whatever its bytes would read as.
  fs.put("LATEST.ZTF", latest({"3", "4", "1", "5", "0", "-2", "abc", "2"}) +
                           std::string(64, 'x') + " 2");
  CheckReport report = examine_database(fs);
  // The report has ten slots whatever the file holds: here eight whole entries, one partial entry
  // and one slot past the end of the file.
  ASSERT_EQ(report.latest.size(), 10u);
  struct Expected {
    long long record;
    const char* title;  // nullptr: points at no review
  };
  const Expected expected[] = {
      {3, "EMMA    "}, {4, "ULYSSES "}, {1, "DUNE    "}, {5, nullptr},
      {0, nullptr},    {-2, nullptr},   {0, nullptr},    {2, "        "}};
  for (int e = 0; e < 8; ++e) {
    SCOPED_TRACE(e + 1);
    const LatestFacts& entry = report.latest[e];
    EXPECT_EQ(entry.entry, e + 1);
    EXPECT_TRUE(entry.in_file);
    // The number read is kept even when no review has it: 5 with four reviews stays 5 and "-2"
    // stays -2, while "abc" reads as 0. Only the missing title says that the entry points nowhere.
    EXPECT_EQ(entry.record, expected[e].record);
    if (expected[e].title) {
      ASSERT_TRUE(entry.title.has_value());
      EXPECT_EQ(*entry.title, expected[e].title);
    } else {
      EXPECT_FALSE(entry.title.has_value());
    }
  }
  EXPECT_EQ(report.latest[0].text.substr(0, 14), "Latest entry 1");
  EXPECT_EQ(report.latest[0].number_field, "    3");
  for (int e = 0; e < 8; ++e) EXPECT_FALSE(report.latest[e].partial);
  // Entry 9 is the partial one, read with NUL bytes as zt-sort reads it.
  const LatestFacts& partial = report.latest[8];
  EXPECT_TRUE(partial.in_file);
  EXPECT_TRUE(partial.partial);
  EXPECT_EQ(partial.bytes, 66u);
  // The length 5 has to be given, because a string made from the bare literal would end at the
  // first NUL. The field starts with " 2", which could pass for record 2, so the record of 0 shows
  // that a partial entry's number is not used.
  EXPECT_EQ(partial.number_field, std::string(" 2\0\0\0", 5));
  EXPECT_EQ(partial.record, 0);
  EXPECT_FALSE(partial.title.has_value());
  EXPECT_FALSE(report.latest[9].in_file);
  EXPECT_EQ(report.latest_entries, 8u);

  std::ostringstream out;
  print_report(report, out);
  EXPECT_THAT(out.str(), HasSubstr("record 3      \"EMMA    \""));
  EXPECT_THAT(out.str(), HasSubstr("   5  record 0      points at no review"));
  EXPECT_THAT(out.str(),
              HasSubstr("   9  partial       points at no review  xxx"));
  EXPECT_THAT(out.str(), HasSubstr("10  not in the file"));
  std::ostringstream json;
  print_json(report, json);
  EXPECT_THAT(json.str(),
              HasSubstr("\"partial\": true,\n      \"bytes\": 66,"));
  EXPECT_THAT(json.str(),
              HasSubstr("\"record\": null,\n      \"title\": null"));
}

TEST(CheckLatest, AMissingListIsNoProblem) {
  MemoryFileSystem fs;
  put_current(fs, {"A", "B"});
  CheckReport report = examine_database(fs);
  EXPECT_EQ(report.status(), kExitDone);
  for (const LatestFacts& entry : report.latest) EXPECT_FALSE(entry.in_file);
  // Looking for the optional list must not create it.
  EXPECT_FALSE(fs.exists("LATEST.ZTF"));
}

TEST(CheckJson, TextFromTheFilesIsEscapedToAscii) {
  MemoryFileSystem fs;
  // A key with a PC letter, a quote, a backslash and a control character.
  put_current(fs, {"\x82t\xe9", "a\"b\\c\x01"});
  // The third entry names record 9 of a database with two reviews, which supplies the null title
  // expected below.
  fs.put("LATEST.ZTF", latest({"1", "2", "9"}));
  std::ostringstream json;
  run_check(fs, json, true);
  std::string text = json.str();
  // Code page 437: 0x82 is e acute, 0xe9 a capital theta.
  EXPECT_THAT(text, HasSubstr("\"title\": \"\\u00e9t\\u0398     \""));
  EXPECT_THAT(text, HasSubstr("\"title\": \"a\\\"b\\\\c\\u0001  \""));
  EXPECT_THAT(text, HasSubstr("\"title\": null"));
  // Reading the text as unsigned char makes a stray high byte print as its real value, 130 and not
  // -126. The newline is the one control character allowed, as it separates the lines of the JSON
  // itself.
  for (unsigned char c : text) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
  }
  // Balanced and closed: one object.
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

// Past the end of the file an entry reads as NUL bytes, as zt-sort reads
// it, not as the spaces of a padded field.
TEST(CheckJson, APartialLatestEntryReadsAsNulBytesPastTheEnd) {
  MemoryFileSystem fs;
  put_current(fs, {"A"});
  // Seven bytes are in the file, so the 64-byte text needs 64 - 7 = 57 NULs and the number field
  // consists of NULs alone.
  fs.put("LATEST.ZTF", "Short  ");
  std::ostringstream json;
  run_check(fs, json, true);
  std::string nuls;
  // The doubled backslash makes this the six characters of the JSON escape and not a NUL byte.
  // Five NULs of the number field are thus 5 * 6 = 30 characters.
  for (int i = 0; i < 57; ++i) nuls += "\\u0000";
  EXPECT_THAT(json.str(), HasSubstr("\"text\": \"Short  " + nuls + "\""));
  EXPECT_THAT(json.str(),
              HasSubstr("\"number_field\": \"" + nuls.substr(0, 5 * 6) + "\""));
}

TEST(CheckJson, ALatestNumberBelowZeroStaysNegative) {
  MemoryFileSystem fs;
  put_current(fs, {"A", "B"});
  // Guards against the sign getting lost on the way to the JSON, for instance through an unsigned
  // type, which would turn -1 into a huge record number.
  fs.put("LATEST.ZTF", latest({"-1", "2"}));
  std::ostringstream json;
  run_check(fs, json, true);
  EXPECT_THAT(json.str(), HasSubstr("\"number_field\": \"   -1\","));
  EXPECT_THAT(json.str(), HasSubstr("\"record\": -1,"));
}

TEST(CheckJson, HumanReportShowsPcTextAsTheTerminalCan) {
  MemoryFileSystem fs;
  // The second key is a terminal control sequence that clears the screen. Titles come from the
  // data files, so the report must show such bytes as text and never send them on to the terminal.
  put_current(fs, {"AM\x90LIE", "\x1b[2J"});
  fs.put("LATEST.ZTF", latest({"1", "2"}));
  std::ostringstream ascii, utf8;
  std::ostringstream errors;
  run_check(fs, ascii, false, errors, TerminalCharset::kAscii);
  run_check(fs, utf8, false, errors, TerminalCharset::kUtf8);
  EXPECT_THAT(ascii.str(), HasSubstr("record 1      \"AM\\x90LIE  \"   "));
  // The column after the title lines up as for ASCII titles: one character
  // for the two bytes of the E acute.
  EXPECT_THAT(utf8.str(),
              HasSubstr("record 1      \"AM\u00c9LIE  \"           Latest"));
  // Both character sets are checked because being able to show accented letters must not let
  // control characters through: a raw escape byte may appear in neither output.
  for (const std::string& text : {ascii.str(), utf8.str()}) {
    EXPECT_THAT(text, HasSubstr("\"\\x1b[2J    \""));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
}

// A failure at each file-system call in turn: status 2, a message on the
// error stream, nothing on standard output, and still nothing changed.
TEST(CheckFailures, AReadFailureAnywhereIsStatusTwoAndChangesNothing) {
  // The loop has no upper bound, since the number of calls a check makes is not fixed here. Each
  // round builds a new directory and fails one call later than the round before, until a round
  // ends without reaching its failing call.
  for (long call = 1;; ++call) {
    SCOPED_TRACE(call);
    MemoryFileSystem fs;
    put_current(fs, {"B", "A"});
    fs.put("LATEST.ZTF", latest({"1", "2"}));
    auto before = fs.snapshot();
    fs.fail_call(call, EIO);
    std::ostringstream out, errors;
    int status = run_check(fs, out, false, errors);
    // The failing call lay beyond the last one made, so this was an ordinary run: "B", "A" is out
    // of order, hence kExitFailed. Requiring more than 3 calls catches a fault that never fires,
    // which would otherwise end the loop in its first round.
    if (!fs.fault_fired()) {
      EXPECT_EQ(status, kExitFailed);
      EXPECT_GT(call, 3);
      break;
    }
    EXPECT_EQ(status, kExitUsage);
    // Nothing may be printed until everything has been read; otherwise a late failure would leave
    // half a report on standard output that looks like a result.
    EXPECT_THAT(out.str(), IsEmpty());
    EXPECT_THAT(errors.str(), HasSubstr("zt-check: cannot read the database"));
    EXPECT_THAT(errors.str(), Not(IsEmpty()));
    EXPECT_TRUE(fs.snapshot() == before);
    // An early exit must still close what was opened before the failing call.
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

}  // namespace
}  // namespace zt
