// The record layouts against the published tables of widths and offsets.
#include "common/records.h"

#include <gtest/gtest.h>

namespace zt {
namespace {

struct FieldCase {
  int field;
  int width;
  int offset;
};

// Review record, current layout, field by field.
constexpr FieldCase kReviewFields[] = {
    {1, 8, 0},
    {2, 30, 8},
    {3, 10, 38},
    {4, 1, 48},
    {5, 1, 49},
    {6, 1, 50},
    {7, 2, 51},
    {8, 29, 53},
    {9, 10, 82},
    {10, 73, 92},
    {11, 73, 165},
    {17, 73, 92 + 73 * 7},
    {24, 73, 92 + 73 * 14},
};

// Old layout: field 7 is one byte, everything after it one byte earlier.
constexpr FieldCase kOldReviewFields[] = {
    {6, 1, 50},  {7, 1, 51},   {8, 29, 52},
    {9, 10, 81}, {10, 73, 91}, {24, 73, 91 + 73 * 14},
};

TEST(RecordLayout, ReviewFieldsLieWhereTheTablesPutThem) {
  for (const FieldCase& c : kReviewFields) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(kReviewWidths[c.field - 1], c.width);
    EXPECT_EQ(field_offset(kReviewWidths, c.field), c.offset);
  }
  for (const FieldCase& c : kOldReviewFields) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(kOldReviewWidths[c.field - 1], c.width);
    EXPECT_EQ(field_offset(kOldReviewWidths, c.field), c.offset);
  }
  // The last field ends exactly at the record's end.
  EXPECT_EQ(field_offset(kReviewWidths, 24) + 73, kReviewLength);
  EXPECT_EQ(field_offset(kOldReviewWidths, 24) + 73, kOldReviewLength);
}

TEST(RecordLayout, LengthsAsTheProgramsComputeThem) {
  EXPECT_EQ(kReviewLength, 73 * 15 + 29 + 63);
  EXPECT_EQ(kOldReviewLength, 73 * 15 + 29 + 62);
  EXPECT_EQ(kReviewLength, 1187);
  EXPECT_EQ(kOldReviewLength, 1186);
  EXPECT_EQ(kIndexLength, 11);
  EXPECT_EQ(kOldIndexLength, 10);
  EXPECT_EQ(kTitleLength, 8);
  EXPECT_EQ(kLatestLength, 69);
}

TEST(RecordLayout, IndexTitleLatestAndLogFields) {
  constexpr FieldCase kIndex[] = {{1, 1, 0}, {2, 2, 1}, {3, 8, 3}};
  constexpr FieldCase kOldIndex[] = {{1, 1, 0}, {2, 1, 1}, {3, 8, 2}};
  for (const FieldCase& c : kIndex) {
    EXPECT_EQ(kIndexWidths[c.field - 1], c.width);
    EXPECT_EQ(field_offset(kIndexWidths, c.field), c.offset);
  }
  for (const FieldCase& c : kOldIndex) {
    EXPECT_EQ(kOldIndexWidths[c.field - 1], c.width);
    EXPECT_EQ(field_offset(kOldIndexWidths, c.field), c.offset);
  }
  EXPECT_EQ(kTitleWidths[0], 8);
  EXPECT_EQ(kLatestWidths[0], 64);
  EXPECT_EQ(kLatestWidths[1], 5);
  EXPECT_EQ(field_offset(kLatestWidths, 2), 64);
  EXPECT_EQ(kLogWidths[0], 25);
  EXPECT_EQ(kLogRecordLength, 26);
}

TEST(RecordLayout, JudgesTheLayoutFromBothLengths) {
  struct Case {
    std::uint64_t review, index;
    bool current, old;
  } cases[] = {
      {0, 0, true, true},                     // empty: either layout
      {1187 * 3, 11 * 3, true, false},        // plainly 4.00
      {1186 * 3, 10 * 3, false, true},        // plainly 3.00
      {1186 * 3, 10 * 2, false, false},       // counts disagree
      {1186 * 3, 11 * 3, false, false},       // review old, index new
      {1187 * 2 + 5, 22, false, false},       // trailing partial record
      {1186 * 1187, 10 * 1187, false, true},  // review length fits both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.review << "/" << c.index);
    LayoutJudgement j = judge_layout(c.review, c.index);
    EXPECT_EQ(j.current, c.current);
    EXPECT_EQ(j.old, c.old);
  }
}

}  // namespace
}  // namespace zt
