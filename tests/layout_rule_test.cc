// The one table of the layout rule: the lengths of REVIEW.ZTF and INDEX.ZTF
// in, and for each program whether it works on them or refuses them, out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "common/records.h"
#include "fix/fix_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The record lengths differ by one byte between layouts: 1187 against 1186 for a review, 11
// against 10 for an index record. Consecutive numbers share no factor, so the shortest non-empty
// review file whole in both layouts is kR3 * kR4 bytes.
constexpr std::uint64_t kR4 = kReviewLength, kI4 = kIndexLength;
constexpr std::uint64_t kR3 = kOldReviewLength, kI3 = kOldIndexLength;

struct LayoutCase {
  const char* what;
  // Lengths in bytes, not record counts, so a row can describe a file that ends inside a record.
  std::uint64_t review_bytes, index_bytes;
  // Empty when the program works on the files; otherwise a piece of its
  // refusal, which follows "zt-sort: " or "zt-fix: ".
  const char* sort_refusal;
  const char* fix_refusal;
};

// Each program measures the same bytes by its own record length: 3 * 1187 + 5 = 3566 leaves 5
// bytes over for zt-sort, but 3566 - 3 * 1186 = 8 for zt-fix. Where the review length is whole in
// both layouts, the index decides: 1186 * 1187 bytes are 1186 reviews of 4.00, matched by 1186 *
// 11 index bytes, or 1187 of 3.00, matched by 1187 * 10. An index that is too short is accepted by
// the program whose layout the reviews have; one too long is refused.
const LayoutCase kLayouts[] = {
    {"4.00", 3 * kR4, 3 * kI4, "", "REVIEW.ZTF and INDEX.ZTF are already in"},
    {"3.00", 3 * kR3, 3 * kI3, "REVIEW.ZTF and INDEX.ZTF are in the 3.00", ""},
    {"3.00 whose index lost a record", 3 * kR3, 2 * kI3,
     "REVIEW.ZTF holds whole 3.00 records", ""},
    {"3.00 reviews with an index of 4.00 length", 3 * kR3, 3 * kI4,
     "REVIEW.ZTF holds whole 3.00 records",
     "INDEX.ZTF holds 4.00 index records of 11 bytes for the 3 3.00 reviews "
     "of REVIEW.ZTF: it is already converted"},
    {"4.00 with five stray bytes", 3 * kR4 + 5, 3 * kI4,
     "REVIEW.ZTF ends in a partial record: 3 whole records of 1187 bytes and "
     "5 bytes more",
     "REVIEW.ZTF ends in a partial record: 3 whole records of 1186 bytes and "
     "8 bytes more"},
    {"half converted: 4.00 reviews, 3.00 index", 3 * kR4, 3 * kI3,
     "INDEX.ZTF holds 3.00 index records of 10 bytes for the 3 4.00 reviews",
     "REVIEW.ZTF is already in the 4.00 layout"},
    {"4.00 reviews, short index", 3 * kR4, 2 * kI4, "",
     "REVIEW.ZTF is already in the 4.00 layout"},
    {"4.00 reviews, long index", 3 * kR4, 5 * kI4,
     "INDEX.ZTF holds 5 records of 11 bytes for the 3 reviews of REVIEW.ZTF",
     "REVIEW.ZTF is already in the 4.00 layout"},
    {"3.00 reviews, long index", 3 * kR3, 4 * kI3 + 3,
     "REVIEW.ZTF holds whole 3.00 records",
     "INDEX.ZTF holds 4 records of 10 bytes and 3 bytes more for the 3 3.00 "
     "reviews of REVIEW.ZTF"},
    {"4.00 reviews, no index", 3 * kR4, 0, "",
     "REVIEW.ZTF is already in the 4.00 layout"},
    {"a partial record in both layouts", 2 * kR4 + 100, 2 * kI4,
     "ends in a partial record", "ends in a partial record"},
    {"shorter than one record of either", 100, 0, "ends in a partial record",
     "ends in a partial record"},
    {"whole in both, with the 4.00 index", kR3* kR4, kR3* kI4, "",
     "REVIEW.ZTF and INDEX.ZTF are already in"},
    {"whole in both, with the 3.00 index", kR3* kR4, kR4* kI3,
     "REVIEW.ZTF and INDEX.ZTF are in the 3.00", ""},
    {"empty", 0, 0, "", ""},
};

// A directory with files of these lengths, titles in order for the 4.00
// count so that zt-sort finds nothing to do.
MemoryFileSystem directory_of(std::uint64_t review_bytes,
                              std::uint64_t index_bytes) {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", std::string(review_bytes, 'r'));
  fs.put("INDEX.ZTF", std::string(index_bytes, 'i'));
  // The division comes first and drops any remainder, so a partial review gets no title: 3566 /
  // 1187 gives 3 titles.
  fs.put("TITLE.ZTF", std::string(review_bytes / kR4 * kTitleLength, 'T'));
  fs.put("LATEST.ZTF", latest_entry(1));
  return fs;
}

TEST(LayoutRule, EachProgramWorksOnlyOnItsOwnLayout) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    for (bool sorting : {true, false}) {
      SCOPED_TRACE(sorting ? "zt-sort" : "zt-fix");
      MemoryFileSystem fs = directory_of(c.review_bytes, c.index_bytes);
      const auto before = fs.snapshot();
      ScreenModel screen;
      ProgramRun run =
          sorting
              ? run_program(fs, screen,
                            [](Runtime& rt) { return run_sort(rt); })
              : run_program(fs, screen,
                            [](Runtime& rt) { return run_fix(rt, {}); }, {"y"});
      const std::string refusal = sorting ? c.sort_refusal : c.fix_refusal;
      if (refusal.empty()) {
        EXPECT_EQ(run.status, kExitDone) << run.errors;
        continue;
      }
      const std::string program = sorting ? "zt-sort: " : "zt-fix: ";
      EXPECT_EQ(run.status, kExitFailed);
      EXPECT_THAT(run.errors, StartsWith(program));
      // The layout's refusal first, then whatever else is refused, one
      // line each.
      EXPECT_THAT(run.errors.substr(0, run.errors.find('\n')),
                  HasSubstr(refusal));
      std::istringstream lines(run.errors);
      for (std::string line; std::getline(lines, line);)
        EXPECT_THAT(line, StartsWith(program));
      EXPECT_TRUE(fs.snapshot() == before) << "nothing created or written";
    }
  }
}

// Dropping a partial record is the user's choice, and then only its bytes
// go; a review file alone in the other layout is never taken for one.
TEST(LayoutRule, DropPartialDropsOnlyThePartialRecord) {
  {
    MemoryFileSystem fs = directory_of(3 * kR4 + 5, 3 * kI4);
    ScreenModel screen;
    SortOutcome outcome;
    ProgramRun run = run_program(fs, screen, [&](Runtime& rt) {
      return run_sort(rt, {.drop_partial = true}, &outcome);
    });
    EXPECT_EQ(run.status, kExitDone) << run.errors;
    // 3566 bytes less the 5 stray ones leave 3561, three whole reviews.
    EXPECT_EQ(fs.contents("REVIEW.ZTF"), std::string(3 * kR4, 'r'));
    EXPECT_EQ(outcome.dropped_bytes, 5u);
  }
  {
    // 3565 bytes are whole in neither layout. Dropping 7 leaves 3558, three old reviews, and
    // conversion adds a byte to each, giving 3561.
    MemoryFileSystem fs = directory_of(3 * kR3 + 7, 3 * kI3);
    ScreenModel screen;
    ProgramRun run = run_program(
        fs, screen,
        [](Runtime& rt) {
          return run_fix(
              rt, {.own_file = {}, .assume_yes = false, .drop_partial = true});
        },
        {"y"});
    EXPECT_EQ(run.status, kExitDone) << run.errors;
    EXPECT_EQ(fs.contents("REVIEW.ZTF").size(), 3 * kR4);
  }
  // By the 4.00 length, 3 * 1186 bytes are two reviews and 1184 bytes more; cutting those as a
  // partial record would destroy most of a real review. In the second pair the reviews are whole
  // and the index causes the refusal.
  for (const auto& [review, index] :
       {std::pair{3 * kR3, 2 * kI3}, std::pair{3 * kR4, 3 * kI3}}) {
    MemoryFileSystem fs = directory_of(review, index);
    const auto before = fs.snapshot();
    ScreenModel screen;
    ProgramRun sort = run_program(fs, screen, [](Runtime& rt) {
      return run_sort(rt, {.drop_partial = true});
    });
    EXPECT_EQ(sort.status, kExitFailed);
    EXPECT_TRUE(fs.snapshot() == before);
  }
  {
    // The same trap for zt-fix: 3 * 1187 bytes are three 3.00 reviews and 3 bytes more, which must
    // not be dropped as a partial record.
    MemoryFileSystem fs = directory_of(3 * kR4, 2 * kI4);
    const auto before = fs.snapshot();
    ScreenModel screen;
    ProgramRun fix = run_program(
        fs, screen,
        [](Runtime& rt) {
          return run_fix(
              rt, {.own_file = {}, .assume_yes = false, .drop_partial = true});
        },
        {"y"});
    EXPECT_EQ(fix.status, kExitFailed);
    EXPECT_TRUE(fs.snapshot() == before);
  }
}

}  // namespace
}  // namespace zt
