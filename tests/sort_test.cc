// zt-sort through the in-memory file system: the order it writes, when it
// writes at all, the latest list, empty and old-layout data, and the block
// every failure is logged with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;

// A review record every field of which tells which review it is.
std::string review_record(int source) {
  std::string record;
  for (int f = 1; f <= kReviewFieldCount; ++f) {
    record += padded("r" + std::to_string(source) + "f" + std::to_string(f),
                     kReviewWidths[f - 1]);
  }
  return record;
}

std::string index_record(int source) {
  return padded("x" + std::to_string(source), kIndexLength);
}

std::string key(std::string text) { return padded(std::move(text), 8); }
const std::string kBlank = key("");

// A database whose review n has title titles[n - 1].
MemoryFileSystem database(const std::vector<std::string>& titles) {
  std::string review, index, title;
  for (std::size_t n = 1; n <= titles.size(); ++n) {
    review += review_record(static_cast<int>(n));
    index += index_record(static_cast<int>(n));
    title += titles[n - 1];
  }
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", index);
  fs.put("TITLE.ZTF", title);
  return fs;
}

// What the three parallel files must hold when they hold the reviews of
// `sources`, in that order, under `titles` as the database had them.
struct Parallel {
  std::string review, index, title;
  bool operator==(const Parallel&) const = default;
};
Parallel parallel_of(const MemoryFileSystem& fs) {
  return {contents_or_missing(fs, "REVIEW.ZTF"),
          contents_or_missing(fs, "INDEX.ZTF"),
          contents_or_missing(fs, "TITLE.ZTF")};
}
Parallel expected(const std::vector<std::string>& titles,
                  const std::vector<int>& sources) {
  Parallel p;
  for (int s : sources) {
    p.review += review_record(s);
    p.index += index_record(s);
    p.title += titles[s - 1];
  }
  return p;
}

// The order of the written reviews, by record number before, as a plain
// bubble sort gives it: smaller keys towards the front, compared byte by
// byte as unsigned codes, equal keys never exchanged; then the blank titles
// left out.
std::vector<int> bubble_sorted(const std::vector<std::string>& titles) {
  auto greater = [&](int a, int b) {
    const std::string& x = titles[a - 1];
    const std::string& y = titles[b - 1];
    for (std::size_t i = 0; i < x.size(); ++i) {
      auto cx = static_cast<unsigned char>(x[i]);
      auto cy = static_cast<unsigned char>(y[i]);
      if (cx != cy) return cx > cy;
    }
    return false;
  };
  std::vector<int> order(titles.size());
  std::iota(order.begin(), order.end(), 1);
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    for (std::size_t j = order.size() - 1; j > i; --j) {
      if (greater(order[j - 1], order[j])) std::swap(order[j - 1], order[j]);
    }
  }
  std::erase_if(order, [&](int s) { return titles[s - 1] == kBlank; });
  return order;
}

// Four dozen reviews under six keys, scrambled: enough equal keys for a sort
// that is not stable to reorder them.
std::vector<std::string> crowded_titles() {
  const std::string keys[] = {key("SAME"),      key("ALPHA"), kBlank,
                              key("\xe9t\xe9"), key("same"),  key("OMEGA")};
  std::vector<std::string> titles;
  for (int n = 0; n < 48; ++n) titles.push_back(keys[(n * 7 + n / 5) % 6]);
  return titles;
}

// Keeps each screen as it was when it was cleared, so that the opening
// screen can still be read after the exit has cleared it.
class RecordingScreen : public ScreenModel {
 public:
  void clear_screen() override {
    cleared.push_back(screen_text(*this));
    ScreenModel::clear_screen();
  }
  std::vector<std::string> cleared;
};

struct SortRun {
  int status;
  std::string errors;
  RecordingScreen screen;
};

SortRun sort(MemoryFileSystem& fs, const SortOptions& options = {}) {
  SortRun run;
  ProgramRun result = run_program(
      fs, run.screen, [&](Runtime& rt) { return run_sort(rt, options); });
  run.status = result.status;
  run.errors = result.errors;
  EXPECT_EQ(fs.open_handles(), 0);
  return run;
}

bool wrote_anything(const MemoryFileSystem& fs) {
  for (const std::string& call : fs.log()) {
    for (const char* op : {"write ", "delete ", "rename ", "chmod "})
      if (call.rfind(op, 0) == 0) return true;
  }
  return false;
}

std::string log_record(const std::string& message) {
  return padded(message, kLogMessageWidth) + "\n";
}

// A failure as the failure path reports it: in the log, and in one line
// on standard error after the screen was cleared.
void expect_recorded_failure(const MemoryFileSystem& fs, const SortRun& run,
                             const std::string& message) {
  EXPECT_EQ(run.status, kExitFailed);
  ASSERT_TRUE(fs.exists("ZT-SORT.ERR"));
  EXPECT_EQ(fs.contents("ZT-SORT.ERR"), log_record(message));
  EXPECT_EQ(run.errors.rfind(
                "zt-sort: " + message + " (recorded in ZT-SORT.ERR): ", 0),
            0u)
      << run.errors;
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1);
  EXPECT_EQ(run.screen.clears(), 2);
}

// ------------------------------------------------------------ the screen

TEST(SortScreen, OpeningScreenThenAClearScreenAtTheExit) {
  MemoryFileSystem fs = database({key("B"), key("A")});
  SortRun run = sort(fs);
  ASSERT_EQ(run.status, kExitDone);
  ASSERT_EQ(run.screen.clears(), 2);
  const std::string& opening = run.screen.cleared[1];
  auto row = [&](int r) { return opening.substr((r - 1) * 81, 80); };
  EXPECT_EQ(row(8).substr(26, 21), "Vendrake Sort Program");
  EXPECT_EQ(row(10).substr(27, 26), "Sorting files, please wait");
  EXPECT_EQ(run.screen.prints(), 2);
  EXPECT_EQ(run.screen.row(8), std::string(80, ' '));  // cleared at the exit
}

// ------------------------------------------------------------- the order

TEST(SortOrder, ReviewsFollowTheirKeysByUnsignedBytesAndEqualKeysKeepOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> titles;
    std::vector<int> sources;  // the written order, by record number before
    const char* said;          // after "zt-sort: ", what was done
  } cases[] = {
      {"every capital before every small letter",
       {key("b"), key("B"), key("a"), key("A"), key("Ab")},
       {4, 5, 2, 3, 1},
       "5 reviews sorted"},
      {"codes above 127 after every ASCII code",
       {key("\xe9t\xe9"), key("zoo"), key("\x80"), key("Zoo"), key("~")},
       {4, 2, 5, 3, 1},
       "5 reviews sorted"},
      {"equal keys keep the order of their record numbers",
       {key("SAME"), key("ALPHA"), key("SAME"), key("OMEGA"), key("SAME")},
       {2, 4, 1, 3, 5},
       "5 reviews sorted"},
      {"a key that differs in its last byte",
       {"ABCDEFGZ", "ABCDEFGA"},
       {2, 1},
       "2 reviews sorted"},
      {"blank titles left out wherever they are",
       {key("C"), kBlank, key("A"), kBlank, key("B")},
       {3, 5, 1},
       "3 reviews sorted, 2 without a title dropped"},
      {"in order, but one blank title",
       {key("A"), kBlank, key("B")},
       {1, 3},
       "2 reviews sorted, 1 without a title dropped"},
      {"a single blank title leaves empty files",
       {kBlank},
       {},
       "no review kept, 1 without a title dropped"},
      {"nothing but blank titles",
       {kBlank, kBlank, kBlank},
       {},
       "no review kept, 3 without a title dropped"},
      {"a key below the blank one is kept",
       {key("A"), kBlank, key("\x1f")},
       {3, 1},
       "2 reviews sorted, 1 without a title dropped"},
      {"dozens of equal keys keep their order, as in a bubble sort",
       crowded_titles(), bubble_sorted(crowded_titles()),
       "38 reviews sorted, 10 without a title dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = database(c.titles);
    SortRun run = sort(fs);
    EXPECT_EQ(run.status, kExitDone) << run.errors;
    EXPECT_EQ(parallel_of(fs), expected(c.titles, c.sources));
    EXPECT_EQ(run.errors, std::string("zt-sort: ") + c.said + "\n");
  }
}

TEST(SortOrder, NothingIsWrittenWhenInOrderWithoutABlankTitle) {
  struct Case {
    const char* what;
    std::vector<std::string> titles;
  } cases[] = {
      {"one review", {key("ONLY")}},
      {"ascending", {key("A"), key("B"), key("a"), key("\xe9")}},
      {"all equal", {key("X"), key("X"), key("X")}},
      {"ascending with equal neighbours", {key("A"), key("A"), key("B")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = database(c.titles);
    fs.put("LATEST.ZTF", latest_entry(1) + latest_entry(2));
    auto before = fs.snapshot();
    SortRun run = sort(fs);
    EXPECT_EQ(run.status, kExitDone);
    EXPECT_FALSE(wrote_anything(fs));
    EXPECT_EQ(fs.snapshot(), before);
    // The decision needs the title keys alone.
    for (const std::string& op : fs.log()) {
      EXPECT_EQ(op.rfind("read ", 0) == 0 && op != "read TITLE.ZTF", false)
          << op;
    }
  }
}

TEST(SortOrder, ShortTitleAndIndexFilesReadAsNulBytesPastTheirEnd) {
  MemoryFileSystem fs = database({key("ZZZ"), key("YYY"), key("XXX")});
  fs.put("TITLE.ZTF", key("ZZZ"));  // one title for three reviews
  fs.put("INDEX.ZTF", index_record(1) + index_record(2));
  SortRun run = sort(fs);
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  const std::string nul_key(kTitleLength, '\0');
  // The two keys past the end are NUL bytes: they sort first, in order.
  EXPECT_EQ(fs.contents("TITLE.ZTF"), nul_key + nul_key + key("ZZZ"));
  EXPECT_EQ(fs.contents("REVIEW.ZTF"),
            review_record(2) + review_record(3) + review_record(1));
  EXPECT_EQ(
      fs.contents("INDEX.ZTF"),
      index_record(2) + std::string(kIndexLength, '\0') + index_record(1));
}

TEST(SortOrder, MissingIndexAndTitleFilesAreCreatedEmptyAndNothingMoves) {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review_record(1) + review_record(2));
  SortRun run = sort(fs);
  EXPECT_EQ(run.status, kExitDone);
  // Every key reads as NUL bytes: all equal, nothing to do.
  EXPECT_EQ(fs.contents("REVIEW.ZTF"), review_record(1) + review_record(2));
  EXPECT_EQ(fs.contents("INDEX.ZTF"), "");
  EXPECT_EQ(fs.contents("TITLE.ZTF"), "");
  EXPECT_FALSE(fs.exists("LATEST.ZTF"));
}

// ------------------------------------------------------- the latest list

TEST(SortLatest, EntriesFollowTheirReviewsToTheirRecordNumbersInTheNewFiles) {
  // Two blank titles sort first; review 6 ("E") lands in record 5 of the
  // rewritten files, not at its position 7 in the sorted table.
  MemoryFileSystem fs = database(
      {key("C"), kBlank, key("A"), key("D"), kBlank, key("E"), key("B")});
  const std::string latest =
      latest_entry(6) +                 // -> 5
      latest_entry(3) +                 // -> 1
      latest_entry(2) +                 // a dropped review: as it was
      latest_entry(99) +                // no review: as it was
      latest_entry(0) +                 // no review: as it was
      latest_entry("7    ") +           // left-aligned: still review 7 -> 2
      latest_entry(6, "same review") +  // two entries, one review: both 5
      latest_entry(4) +                 // -> 4, as it was
      latest_entry("  x  ") +           // no number at all: as it was
      latest_entry(1) +                 // the tenth -> 3
      latest_entry(1, "entry 11");      // past the ten: never touched
  fs.put("LATEST.ZTF", latest);
  SortRun run = sort(fs);
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_EQ(parallel_of(fs), expected({key("C"), kBlank, key("A"), key("D"),
                                       kBlank, key("E"), key("B")},
                                      {3, 7, 1, 4, 6}));
  const std::string want = latest_entry(5) + latest_entry(1) + latest_entry(2) +
                           latest_entry(99) + latest_entry(0) +
                           latest_entry(2) + latest_entry(5, "same review") +
                           latest_entry(4) + latest_entry("  x  ") +
                           latest_entry(3) + latest_entry(1, "entry 11");
  EXPECT_EQ(fs.contents("LATEST.ZTF"), want);
  // Never changed in place: a renumbered copy replaces it with the others.
  const auto& log = fs.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "write LATEST.ZTF"), 0);
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "rename ZTLATEST.TMP LATEST.ZTF"), 1);

  // When no entry changes, the list is neither copied nor replaced.
  MemoryFileSystem same = database({key("B"), key("A")});
  same.put("LATEST.ZTF", latest_entry(7) + padded("part", 30));
  ASSERT_EQ(sort(same).status, kExitDone);
  EXPECT_EQ(same.contents("LATEST.ZTF"), latest_entry(7) + padded("part", 30));
  for (const std::string& call : same.log())
    EXPECT_EQ(call.find("ZTLATEST.TMP"), std::string::npos) << call;
}

TEST(SortLatest, AShortListKeepsItsLengthAndAMissingOneIsCreatedEmpty) {
  const std::vector<std::string> titles = {key("B"), key("A")};
  {
    MemoryFileSystem fs = database(titles);
    // One and a half entries: the half has no number, so nothing grows.
    std::string latest = latest_entry(2) + padded("half", 40);
    fs.put("LATEST.ZTF", latest);
    ASSERT_EQ(sort(fs).status, kExitDone);
    EXPECT_EQ(fs.contents("LATEST.ZTF"), latest_entry(1) + padded("half", 40));
  }
  {
    MemoryFileSystem fs = database(titles);
    ASSERT_EQ(sort(fs).status, kExitDone);
    EXPECT_EQ(fs.contents("LATEST.ZTF"), "");
  }
}

// --------------------------------------------------- names and neighbours

TEST(SortNames, FilesFoundUnderAnyCaseAreReplacedUnderTheirOwnNames) {
  const std::vector<std::string> titles = {key("B"), kBlank, key("A")};
  MemoryFileSystem source = database(titles);
  MemoryFileSystem fs;
  fs.put("review.ztf", source.contents("REVIEW.ZTF"), 0640);
  fs.put("Index.Ztf", source.contents("INDEX.ZTF"), 0600);
  fs.put("title.ZTF", source.contents("TITLE.ZTF"));
  fs.put("latest.ztf", latest_entry(1));
  SortRun run = sort(fs);
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  Parallel want = expected(titles, {3, 1});
  EXPECT_EQ(fs.contents("review.ztf"), want.review);
  EXPECT_EQ(fs.contents("Index.Ztf"), want.index);
  EXPECT_EQ(fs.contents("title.ZTF"), want.title);
  EXPECT_EQ(fs.contents("latest.ztf"), latest_entry(2));
  EXPECT_EQ(fs.mode("review.ztf"), 0640u);
  EXPECT_EQ(fs.mode("Index.Ztf"), 0600u);
  std::vector<std::string> names;
  for (const auto& [name, entry] : fs.snapshot()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Index.Ztf", "latest.ztf",
                                             "review.ztf", "title.ZTF"}));
}

// A temporary of our names with no journal beside it may be the only copy of
// a data file a DOS program left: refused untouched, or deleted when the
// user asks.  Other files are never touched.
TEST(SortNames, TemporariesNotOursAreRefusedAndOtherFilesNeverTouched) {
  MemoryFileSystem fs = database({key("B"), key("A")});
  fs.put("REVIEW.TMP", std::string(5000, 's'));
  fs.put("title.tmp", "stale");
  fs.put("FOO.TMP", "someone else's temporary");
  fs.put("FOO.ZTF", "someone else's data");
  fs.put("REVIEW.TM", "not a temporary of ours either");
  const auto before = fs.snapshot();
  SortRun refused = sort(fs);
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(refused.errors,
            "zt-sort: REVIEW.TMP was not left by zt-sort or zt-fix: it may "
            "hold the reviews of a sort or conversion the DOS ZT-SORT or "
            "ZT-FIX did not finish; compare it with REVIEW.ZTF, then rename or "
            "delete it; nothing was changed (--delete-temporaries deletes it "
            "knowingly)\n"
            "zt-sort: title.tmp was not left by zt-sort or zt-fix: it may hold "
            "the title keys of a sort the DOS ZT-SORT did not finish; compare "
            "it with TITLE.ZTF, then rename or delete it; nothing was changed "
            "(--delete-temporaries deletes it knowingly)\n");
  EXPECT_EQ(fs.snapshot(), before);
  SortOptions options;
  options.delete_temporaries = true;
  SortRun run = sort(fs, options);
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_EQ(parallel_of(fs), expected({key("B"), key("A")}, {2, 1}));
  EXPECT_EQ(fs.contents("FOO.TMP"), "someone else's temporary");
  EXPECT_EQ(fs.contents("FOO.ZTF"), "someone else's data");
  EXPECT_EQ(fs.contents("REVIEW.TM"), "not a temporary of ours either");
  EXPECT_FALSE(fs.exists("REVIEW.TMP"));
  EXPECT_FALSE(fs.exists("title.tmp"));
  EXPECT_FALSE(fs.exists("ZTINDEX.TMP"));
}

// ------------------------------------------------ empty and refused data

// A review file without bytes goes; one shorter than a record is not a
// record file of this layout and is refused, kept as it is, unless its bytes
// are a partial record the user drops: then it is empty, and goes too.
TEST(SortEmpty, OnlyAReviewFileWithoutBytesIsDeleted) {
  struct Case {
    const char* what;
    bool present;
    std::size_t bytes;
    bool drop_partial;
    int status;
    const char* message;  // after "zt-sort: REVIEW.ZTF "; "": deleted
    const char* said;     // then, what was done
  } cases[] = {
      {"missing: created by opening, then deleted", false, 0, false, kExitDone,
       "", "no review to sort: nothing to do"},
      {"empty", true, 0, false, kExitDone, "",
       "no review to sort: nothing to do; the empty REVIEW.ZTF was deleted"},
      {"one byte short of a record: a whole 3.00 record", true,
       kReviewLength - 1, false, kExitFailed, "holds whole 3.00 records", ""},
      {"the same with --drop-partial: not a partial record", true,
       kReviewLength - 1, true, kExitFailed, "holds whole 3.00 records", ""},
      {"a single byte", true, 1, false, kExitFailed,
       "ends in a partial record: 0 whole records of 1187 bytes and 1 byte "
       "more",
       ""},
      {"a partial record alone, dropped: none left", true, 100, true, kExitDone,
       "",
       "no review to sort: nothing to do; REVIEW.ZTF, which held only a "
       "partial record of 100 bytes, was deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    if (c.present) fs.put("REVIEW.ZTF", std::string(c.bytes, 'r'));
    fs.put("LATEST.ZTF", latest_entry(1));
    SortRun run = sort(fs, {.drop_partial = c.drop_partial});
    EXPECT_EQ(run.status, c.status);
    const bool kept = *c.message != '\0';
    if (kept) {
      EXPECT_THAT(run.errors,
                  HasSubstr(std::string("zt-sort: REVIEW.ZTF ") + c.message));
      EXPECT_EQ(fs.contents("REVIEW.ZTF"), std::string(c.bytes, 'r'));
    } else {
      EXPECT_EQ(run.errors, std::string("zt-sort: ") + c.said + "\n");
      EXPECT_FALSE(fs.exists("REVIEW.ZTF"));
    }
    // The other files are not even opened.
    EXPECT_FALSE(fs.exists("INDEX.ZTF"));
    EXPECT_FALSE(fs.exists("TITLE.ZTF"));
    EXPECT_EQ(fs.contents("LATEST.ZTF"), latest_entry(1));
  }
}

TEST(SortLayout, DataInTheOldLayoutIsRefusedBeforeAnythingIsCreated) {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", padded("old review 1", kOldReviewLength) +
                           padded("old review 2", kOldReviewLength));
  fs.put("index.ztf",
         padded("i1", kOldIndexLength) + padded("i2", kOldIndexLength));
  fs.put("LATEST.ZTF", latest_entry(2));
  auto before = fs.snapshot();
  SortRun run = sort(fs);
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_EQ(fs.snapshot(), before);  // no TITLE.ZTF, no log
  EXPECT_FALSE(wrote_anything(fs));
  EXPECT_EQ(run.screen.clears(), 2);
  EXPECT_NE(run.errors.find("3.00 layout"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("zt-fix"), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.rfind("zt-sort: ", 0), 0u);
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1);  // one line
}

TEST(SortLayout, LengthsThatFitTheCurrentLayoutOrNeitherAreSorted) {
  struct Case {
    const char* what;
    std::size_t review_records;  // of 1187 bytes
    std::size_t index_bytes;
  } cases[] = {
      // 1186 reviews of 1187 bytes are also 1187 old records; the index
      // tells which.
      {"both layouts by the review length, current by the index", 1186,
       1186 * kIndexLength},
      {"index of neither layout", 2, 7},
      {"no index at all", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> titles;
    for (std::size_t n = c.review_records; n >= 1; --n)
      titles.push_back(key("T" + std::to_string(n)));
    MemoryFileSystem fs = database(titles);
    fs.put("INDEX.ZTF", std::string(c.index_bytes, 'i'));
    SortRun run = sort(fs);
    EXPECT_EQ(run.status, kExitDone) << run.errors;
    Parallel want = expected(titles, bubble_sorted(titles));
    EXPECT_EQ(fs.contents("TITLE.ZTF"), want.title);
    EXPECT_TRUE(fs.contents("REVIEW.ZTF") == want.review);
  }
}

TEST(SortLimits, UpTo2000ReviewsSortAndMoreAreRefusedThroughTheFailurePath) {
  struct Case {
    std::size_t reviews;
    const char* message;  // nullptr: sorted
  } cases[] = {
      {kMaxReviews, nullptr},
      {kMaxReviews + 1, "Error 9 in line 860"},
      {kMaxRecordCount, "Error 9 in line 860"},  // counted, too many to sort
      {kMaxRecordCount + 1, "Error 6 in line 850"},  // does not fit the count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reviews);
    if (c.message == nullptr) {
      std::vector<std::string> titles;
      for (std::size_t n = c.reviews; n >= 1; --n)
        titles.push_back(key("K" + std::to_string(10000 + n)));
      MemoryFileSystem fs = database(titles);
      SortRun run = sort(fs);
      EXPECT_EQ(run.status, kExitDone) << run.errors;
      std::vector<int> reversed(c.reviews);
      std::iota(reversed.rbegin(), reversed.rend(), 1);
      EXPECT_TRUE(parallel_of(fs) == expected(titles, reversed));
      continue;
    }
    MemoryFileSystem fs;
    fs.put("REVIEW.ZTF", std::string(c.reviews * kReviewLength, 'r'));
    fs.put("INDEX.ZTF", std::string(c.reviews * kIndexLength, 'i'));
    fs.put("TITLE.ZTF", std::string(c.reviews * kTitleLength, 't'));
    SortRun run = sort(fs);
    expect_recorded_failure(fs, run, c.message);
    EXPECT_EQ(fs.contents("REVIEW.ZTF").size(), c.reviews * kReviewLength);
    // The log is the only file written.
    for (const std::string& call : fs.log()) {
      if (call.rfind("write ", 0) == 0) {
        EXPECT_EQ(call, "write ZT-SORT.ERR");
      }
    }
  }
}

// ------------------------------------------------------------- failures

// Out of order, two blank titles and enough reviews that the review
// temporary is written out in the middle of the rewrite and at its end, and
// that the review file is read in two pieces (over 1 MiB).
const int kFixtureReviews = 960;

std::vector<std::string> fixture_titles() {
  std::vector<std::string> titles;
  for (int n = 1; n <= kFixtureReviews; ++n)
    titles.push_back(n == 97 || n == 194 ? kBlank
                                         : key("T" + std::to_string(1000 - n)));
  return titles;
}

MemoryFileSystem fixture() {
  MemoryFileSystem fs = database(fixture_titles());
  std::string latest;
  for (int e = 1; e <= kLatestEntries; ++e) latest += latest_entry(e * 20);
  fs.put("LATEST.ZTF", latest);
  fs.put("FOO.TMP", "someone else's temporary");
  fs.put("FOO.ZTF", "someone else's data");
  return fs;
}

// The number (from 1) of the `occurrence`-th call of the clean run that is
// `call`, or 0.
long call_number(const std::vector<std::string>& log, const std::string& call,
                 int occurrence) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == call && --occurrence == 0) return static_cast<long>(i) + 1;
  }
  return 0;
}

TEST(SortFailures, EachBlockLogsItsOwnMessageAndLeavesNoTemporary) {
  MemoryFileSystem clean = fixture();
  ASSERT_EQ(sort(clean).status, kExitDone);
  const std::vector<std::string> log = clean.log();
  const Parallel sorted = parallel_of(clean);
  const std::string renumbered = clean.contents("LATEST.ZTF");

  struct Case {
    const char* call;  // as the file system logs it
    int occurrence;
    int err;
    const char* message;
    bool replaced;  // whether the data files were replaced by then
  } cases[] = {
      {"open REVIEW.ZTF", 1, EACCES, "Error 70 in line 850", false},
      {"size REVIEW.ZTF", 1, EIO, "Error 57 in line 850", false},
      {"stat INDEX.ZTF", 1, EIO, "Error 57 in line 850", false},
      {"open TITLE.ZTF", 1, EMFILE, "Error 67 in line 850", false},
      {"read TITLE.ZTF", 1, EIO, "Error 57 in line 860", false},
      // the latest list, renumbered before anything is written
      {"open LATEST.ZTF", 1, EISDIR, "Error 75 in line 881", false},
      {"read LATEST.ZTF", 1, EIO, "Error 57 in line 881", false},
      // what the review and index files hold, read once a rewrite is needed
      {"read REVIEW.ZTF", 1, EIO, "Error 57 in line 875", false},
      {"read REVIEW.ZTF", 2, EIO, "Error 57 in line 875", false},
      {"read INDEX.ZTF", 1, EIO, "Error 57 in line 875", false},
      {"open ZTINDEX.TMP", 1, ENOSPC, "Error 61 in line 880", false},
      // (REVIEW.ZTF was read whole in two pieces once the rewrite was due)
      {"read REVIEW.ZTF", 3, EIO, "Error 57 in line 880", false},
      {"read INDEX.ZTF", 2, EIO, "Error 57 in line 880", false},
      // in the middle of the loop
      {"write ZTREVIEW.TMP", 1, ENOSPC, "Error 61 in line 900", false},
      // what write-behind held at the end of the loop
      {"write ZTREVIEW.TMP", 2, ENOSPC, "Error 61 in line 900", false},
      {"write ZTINDEX.TMP", 1, ENOSPC, "Error 61 in line 940", false},
      {"write ZTTITLE.TMP", 1, EFBIG, "Error 61 in line 980", false},
      // the renumbered copy of the latest list
      {"open ZTLATEST.TMP", 1, ENOSPC, "Error 61 in line 884", false},
      {"write ZTLATEST.TMP", 1, ENOSPC, "Error 61 in line 884", false},
      // the replacement, up to its commit point
      {"sync ZTINDEX.TMP", 1, EIO, "Error 57 in line 881", false},
      {"sync ZTLATEST.TMP", 1, EIO, "Error 57 in line 881", false},
      // the journal, made only now
      {"open ZT-REPL.JNL", 1, ENOSPC, "Error 61 in line 881", false},
      {"write ZT-REPL.JNL", 1, ENOSPC, "Error 61 in line 881", false},
      {"syncdir .", 1, EIO, "Error 57 in line 881", false},
      // and after it: a first rename that fails is undone,
      {"rename ZTREVIEW.TMP REVIEW.ZTF", 1, EIO, "Error 57 in line 881", false},
      // a later one's replacement finished by the one try to finish
      {"rename ZTINDEX.TMP INDEX.ZTF", 1, EIO, "Error 57 in line 881", true},
      {"rename ZTLATEST.TMP LATEST.ZTF", 1, EIO, "Error 57 in line 881", true},
      {"delete ZT-REPL.JNL", 1, EIO, "Error 57 in line 881", true},
      // the data files, only read, closed once they are replaced
      {"close REVIEW.ZTF", 1, EIO, "Error 57 in line 890", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    long call = call_number(log, c.call, c.occurrence);
    ASSERT_GT(call, 0) << "the clean run makes no such call";
    MemoryFileSystem fs = fixture();
    const MemoryFileSystem before = fs;
    fs.fail_call(call, c.err);
    SortRun run = sort(fs);
    ASSERT_TRUE(fs.fault_fired());
    expect_recorded_failure(fs, run, c.message);

    EXPECT_EQ(parallel_of(fs), c.replaced ? sorted : parallel_of(before));
    // The latest list changes with the data files.
    const std::string& latest = fs.contents("LATEST.ZTF");
    const std::string& old_latest = before.contents("LATEST.ZTF");
    ASSERT_EQ(latest.size(), old_latest.size());
    EXPECT_EQ(latest, c.replaced ? renumbered : old_latest);
    for (const char* temp : {"ZTREVIEW.TMP", "ZTINDEX.TMP", "ZTTITLE.TMP",
                             "ZTLATEST.TMP", "ZT-REPL.JNL"})
      EXPECT_FALSE(fs.exists(temp)) << temp;
    EXPECT_EQ(fs.contents("FOO.TMP"), "someone else's temporary");
    EXPECT_EQ(fs.contents("FOO.ZTF"), "someone else's data");
  }
}

TEST(SortFailures, ALaterFailureReplacesTheMessageOfAnEarlierOne) {
  MemoryFileSystem fs = fixture();
  fs.put("ZT-SORT.ERR", log_record("Error 53 in line 850"));
  // Two journals, whose names differ only by case: neither can be told for
  // the one.
  fs.put("ZT-REPL.JNL", "");
  fs.put("zt-repl.jnl", "");
  SortRun run = sort(fs);
  expect_recorded_failure(fs, run, "Error 75 in line 0");
}

TEST(SortFailures, AFailingFailurePathStillCleansUpAndSaysWhatWasNotRecorded) {
  {
    SCOPED_TRACE("the log cannot be opened");
    MemoryFileSystem fs = fixture();
    fs.make_directory("ZT-SORT.ERR");
    MemoryFileSystem clean = fixture();
    sort(clean);
    fs.fail_call(call_number(clean.log(), "write ZTINDEX.TMP", 1), ENOSPC);
    SortRun run = sort(fs);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_EQ(run.errors.rfind("zt-sort: Error 61 in line 940 (not recorded: "
                               "open ZT-SORT.ERR: Is a directory): ",
                               0),
              0u)
        << run.errors;
    // The temporaries went all the same.
    for (const char* temp : {"ZTREVIEW.TMP", "ZTINDEX.TMP", "ZTTITLE.TMP"})
      EXPECT_FALSE(fs.exists(temp)) << temp;
    EXPECT_EQ(run.screen.clears(), 2);
  }
  {
    SCOPED_TRACE("every call fails from the first failure on");
    MemoryFileSystem clean = fixture();
    sort(clean);
    MemoryFileSystem fs = fixture();
    fs.fail_call(call_number(clean.log(), "write ZTREVIEW.TMP", 1), EIO, true);
    SortRun run = sort(fs);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_EQ(
        run.errors.rfind("zt-sort: Error 57 in line 900 (not recorded: ", 0),
        0u)
        << run.errors;
    EXPECT_FALSE(fs.exists("ZT-SORT.ERR"));
    EXPECT_EQ(run.screen.clears(), 2);
  }
}

TEST(SortFailures, AFailureAfterTheCommitIsFinishedAtOnceOrByTheNextRun) {
  MemoryFileSystem clean = fixture();
  sort(clean);
  const std::vector<std::string> kData = {"REVIEW.ZTF", "INDEX.ZTF",
                                          "TITLE.ZTF", "LATEST.ZTF"};
  struct Case {
    const char* failing;  // the call that fails
    bool from_then_on;
    const char* note;
  } cases[] = {
      // Once: the failure path puts the rest in place.
      {"rename ZTINDEX.TMP INDEX.ZTF", false,
       "; the replacement it cut short was finished, the files are sorted\n"},
      {"rename ZTLATEST.TMP LATEST.ZTF", false, "was finished"},
      // For good: the journal and the temporaries not yet in place stay,
      // and the next run finishes.
      {"rename ZTINDEX.TMP INDEX.ZTF", true,
       "; the sorted files are complete, and the next run of zt-sort "
       "finishes putting them in place\n"},
      {"syncdir .", true, "the next run of zt-sort finishes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.from_then_on ? " for good" : ""));
    MemoryFileSystem fs = fixture();
    long call = call_number(clean.log(), c.failing, 1);
    if (std::string(c.failing) == "syncdir .")
      call = call_number(clean.log(), c.failing, 2);  // after the renames
    fs.fail_call(call, EIO, c.from_then_on);
    SortRun run = sort(fs);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_NE(run.errors.find("Error 57 in line 881"), std::string::npos);
    EXPECT_NE(run.errors.find(c.note), std::string::npos) << run.errors;
    EXPECT_EQ(fs.exists("ZT-REPL.JNL"), c.from_then_on);
    if (c.from_then_on) {
      fs.clear_fault();
      run = sort(fs);
      EXPECT_EQ(run.status, kExitDone);
      EXPECT_EQ(run.errors,
                std::string("zt-sort: a sort or conversion cut short by an "
                            "earlier run was finished") +
                    (std::string(c.failing) == "syncdir ."
                         ? ""
                         : " (INDEX.ZTF, TITLE.ZTF, LATEST.ZTF put in place)") +
                    "\nzt-sort: " +
                    std::to_string(clean.contents("REVIEW.ZTF").size() /
                                   kReviewLength) +
                    " reviews already in title order: nothing to do\n");
    }
    for (const std::string& name : kData)
      EXPECT_EQ(fs.contents(name), clean.contents(name)) << name;
    for (const char* temp : {"ZTREVIEW.TMP", "ZTINDEX.TMP", "ZTTITLE.TMP",
                             "ZTLATEST.TMP", "ZT-REPL.JNL"})
      EXPECT_FALSE(fs.exists(temp)) << temp;
  }
}

}  // namespace
}  // namespace zt
