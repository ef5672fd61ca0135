// Record layouts of the review database files.
//
// Every data file is a headerless run of fixed-length records; record n
// (from 1) holds the bytes (n - 1) * L to n * L - 1.  Within a record the
// fields lie end to end from offset 0.  This header is the one place that
// knows the widths; the programs lay field views over record buffers from
// these tables (see record_files.h, RecordFiles::define_fields).
//
// Two layouts exist for the review and index files: the current one (4.00),
// and the old one (3.00 and under) in which review field 7 and index field 2
// are one byte narrower.
#ifndef ZT_COMMON_RECORDS_H_
#define ZT_COMMON_RECORDS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

// File names, as the database application spells them.
inline constexpr std::string_view kReviewFile = "REVIEW.ZTF";
inline constexpr std::string_view kIndexFile = "INDEX.ZTF";
inline constexpr std::string_view kTitleFile = "TITLE.ZTF";
inline constexpr std::string_view kLatestFile = "LATEST.ZTF";
// The temporaries either program writes, under 8.3 names that nothing but
// these programs uses: one found with no journal beside it is known for
// theirs by its name alone (a run cut short before its commit point).
inline constexpr std::string_view kReviewTemp = "ZTREVIEW.TMP";
inline constexpr std::string_view kIndexTemp = "ZTINDEX.TMP";
inline constexpr std::string_view kTitleTemp = "ZTTITLE.TMP";
inline constexpr std::string_view kLatestTemp = "ZTLATEST.TMP";
inline constexpr std::array<std::string_view, 4> kTemporaries{
    kReviewTemp, kIndexTemp, kTitleTemp, kLatestTemp};
// The names the DOS ZT-SORT and ZT-FIX gave their temporaries, which these
// programs used too up to version 1.2.0.  Found with no journal beside
// them they are a DOS program's, and may hold the only copy of a data file;
// a journal that version wrote still names them.
inline constexpr std::string_view kDosReviewTemp = "REVIEW.TMP";
inline constexpr std::string_view kDosIndexTemp = "INDEX.TMP";
inline constexpr std::string_view kDosTitleTemp = "TITLE.TMP";
inline constexpr std::string_view kDosLatestTemp = "LATEST.TMP";
inline constexpr std::array<std::string_view, 4> kDosTemporaries{
    kDosReviewTemp, kDosIndexTemp, kDosTitleTemp, kDosLatestTemp};
inline constexpr std::string_view kSortLog = "ZT-SORT.ERR";
// What every program says of a directory without any of the four data
// files (holds_no_database, names.h).
inline constexpr std::string_view kNoDatabase =
    "no database here: none of REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and "
    "LATEST.ZTF is in this directory";

// The review record is computed as fifteen body fields of 73 bytes, field 8
// of 29 bytes, and eight small fields adding up to 63 (62 in the old layout).
inline constexpr int kBodyFieldWidth = 73;
inline constexpr int kBodyFieldCount = 15;
inline constexpr int kField8Width = 29;
inline constexpr int kSmallFieldsWidth = 63;
inline constexpr int kOldSmallFieldsWidth = 62;
inline constexpr int kReviewFieldCount = 24;
inline constexpr int kIndexFieldCount = 3;

inline constexpr int kReviewLength =
    kBodyFieldWidth * kBodyFieldCount + kField8Width + kSmallFieldsWidth;
inline constexpr int kOldReviewLength =
    kBodyFieldWidth * kBodyFieldCount + kField8Width + kOldSmallFieldsWidth;
inline constexpr int kIndexLength = 11;
inline constexpr int kOldIndexLength = 10;
inline constexpr int kTitleLength = 8;

inline constexpr int kLatestTextWidth = 64;
inline constexpr int kLatestNumberWidth = 5;
inline constexpr int kLatestLength = kLatestTextWidth + kLatestNumberWidth;
inline constexpr int kLatestEntries = 10;  // entries 1 to 10 are renumbered

// The sorter's failure log: a 25-byte message and a line feed, so that the
// log reads as one line of text.
inline constexpr int kLogMessageWidth = 25;
inline constexpr int kLogRecordLength = kLogMessageWidth + 1;

inline constexpr int kMaxReviews = 2000;  // capacity of the sorter's table
// The programs count records in a 16-bit signed number.
inline constexpr std::uint64_t kMaxRecordCount = 32767;

using ReviewWidths = std::array<int, kReviewFieldCount>;
using IndexWidths = std::array<int, kIndexFieldCount>;

namespace detail {
constexpr ReviewWidths review_widths(int field7) {
  ReviewWidths w{8, 30, 10, 1, 1, 1, field7, kField8Width, 10};
  for (int f = 10; f <= kReviewFieldCount; ++f) w[f - 1] = kBodyFieldWidth;
  return w;
}
template <std::size_t N>
constexpr int total(const std::array<int, N>& widths) {
  int sum = 0;
  for (int w : widths) sum += w;
  return sum;
}
}  // namespace detail

inline constexpr ReviewWidths kReviewWidths = detail::review_widths(2);
inline constexpr ReviewWidths kOldReviewWidths = detail::review_widths(1);
inline constexpr IndexWidths kIndexWidths{1, 2, 8};
inline constexpr IndexWidths kOldIndexWidths{1, 1, 8};
inline constexpr std::array<int, 1> kTitleWidths{kTitleLength};
inline constexpr std::array<int, 2> kLatestWidths{kLatestTextWidth,
                                                  kLatestNumberWidth};
inline constexpr std::array<int, 1> kLogWidths{kLogMessageWidth};

static_assert(detail::total(kReviewWidths) == kReviewLength);
static_assert(detail::total(kOldReviewWidths) == kOldReviewLength);
static_assert(detail::total(kIndexWidths) == kIndexLength);
static_assert(detail::total(kOldIndexWidths) == kOldIndexLength);
static_assert(kReviewLength == 1187 && kOldReviewLength == 1186);

// Offset of field `field` (from 1) in a record of the given widths.
template <std::size_t N>
constexpr int field_offset(const std::array<int, N>& widths, int field) {
  int offset = 0;
  for (int f = 1; f < field; ++f) offset += widths[f - 1];
  return offset;
}

// The offsets of every field of a record of the given widths.
template <std::size_t N>
constexpr std::array<int, N> field_offsets(const std::array<int, N>& widths) {
  std::array<int, N> offsets{};
  for (std::size_t f = 1; f <= N; ++f)
    offsets[f - 1] = field_offset(widths, static_cast<int>(f));
  return offsets;
}

// A title key of eight spaces is a blank title.
inline constexpr std::string_view kBlankTitle = "        ";
inline bool is_blank_title(std::string_view key) { return key == kBlankTitle; }

// Which layout the review and index files are in, judged from their lengths
// alone.  A database matches a layout when both lengths are whole numbers of
// that layout's records and give the same count.  Empty files match both.
struct LayoutJudgement {
  bool current = false;  // 4.00
  bool old = false;      // 3.00 and under
  // The data is plainly in one layout and not the other.
  bool only_current() const { return current && !old; }
  bool only_old() const { return old && !current; }
};

inline LayoutJudgement judge_layout(std::uint64_t review_bytes,
                                    std::uint64_t index_bytes) {
  auto fits = [&](std::uint64_t review_len, std::uint64_t index_len) {
    return review_bytes % review_len == 0 && index_bytes % index_len == 0 &&
           review_bytes / review_len == index_bytes / index_len;
  };
  return {fits(kReviewLength, kIndexLength),
          fits(kOldReviewLength, kOldIndexLength)};
}

// What a program that reads the review and index files in one layout may
// make of their lengths (M and N are record counts).  Reading a file in the
// wrong layout, or cutting off a partial record, would shift or lose
// reviews without a word, so such data is refused:
// - a reader of the 4.00 layout (zt-sort) works only on a review file of
//   whole 1187-byte records, and refuses a pair that is plainly 3.00 (1186 x
//   M and 10 x M bytes) and an index that is the 3.00 index for the review's
//   count (exactly 10 x N bytes, a conversion cut short);
// - a reader of the 3.00 layout (zt-fix) works only on a review file of whole
//   1186-byte records, and refuses a pair that is plainly 4.00 (1187 x N and
//   11 x N bytes; this also settles 1186 x 1187 bytes, whole in both).
// A review file that is not whole in the reader's layout but whole in the
// other one is that layout's review file, not a partial record: dropping
// "the partial record" would read it in the wrong layout.  An index that is
// merely short or long for the count is read as it is.
struct LayoutCheck {
  enum class Verdict {
    kWorks,          // `records` whole records (0 for an empty review file)
    kOtherLayout,    // the pair is plainly in the other layout
    kOtherReview,    // the review file alone is in the other layout
    kOldIndex,       // 4.00 reviews with the 3.00 index for their count
    kPartialRecord,  // `records` whole records and `partial_bytes` more
  };
  Verdict verdict = Verdict::kWorks;
  bool reading_current = true;
  std::uint64_t records = 0;
  std::uint64_t partial_bytes = 0;
  bool works() const { return verdict == Verdict::kWorks; }
  // Works, or works once the partial record is dropped.
  bool works_dropping_partial() const {
    return works() || verdict == Verdict::kPartialRecord;
  }
};

inline LayoutCheck check_layout(bool reading_current,
                                std::uint64_t review_bytes,
                                std::uint64_t index_bytes) {
  using Verdict = LayoutCheck::Verdict;
  const std::uint64_t length =
      reading_current ? kReviewLength : kOldReviewLength;
  const std::uint64_t other_length =
      reading_current ? kOldReviewLength : kReviewLength;
  LayoutCheck check{Verdict::kWorks, reading_current, review_bytes / length,
                    review_bytes % length};
  if (review_bytes == 0) return check;
  LayoutJudgement judged = judge_layout(review_bytes, index_bytes);
  if (reading_current ? judged.old : judged.current) {
    check.verdict = Verdict::kOtherLayout;
  } else if (check.partial_bytes != 0) {
    check.verdict = review_bytes % other_length == 0 ? Verdict::kOtherReview
                                                     : Verdict::kPartialRecord;
  } else if (reading_current &&
             index_bytes == check.records * kOldIndexLength) {
    check.verdict = Verdict::kOldIndex;
  }
  return check;
}
inline LayoutCheck check_current_layout(std::uint64_t review_bytes,
                                        std::uint64_t index_bytes) {
  return check_layout(true, review_bytes, index_bytes);
}
inline LayoutCheck check_old_layout(std::uint64_t review_bytes,
                                    std::uint64_t index_bytes) {
  return check_layout(false, review_bytes, index_bytes);
}

// Why the files are refused and what the user can do, in one line without
// the program's name: "REVIEW.ZTF and INDEX.ZTF are in the 3.00 layout;
// nothing was changed (zt-fix converts them to the 4.00 layout)".  For a
// check that does not work; the names are the entries as found.
inline std::string layout_refusal(const LayoutCheck& check,
                                  std::string_view review_name,
                                  std::string_view index_name) {
  using Verdict = LayoutCheck::Verdict;
  const std::string review(review_name), index(index_name);
  const bool current = check.reading_current;
  const std::string unchanged =
      current ? "; nothing was changed" : "; nothing converted";
  switch (check.verdict) {
    case Verdict::kWorks:
      return {};
    case Verdict::kOtherLayout:
      return current
                 ? review + " and " + index + " are in the 3.00 layout" +
                       unchanged + " (zt-fix converts them to the 4.00 layout)"
                 : review + " and " + index +
                       " are already in the 4.00 layout" + unchanged;
    case Verdict::kOtherReview:
      return current ? review +
                           " holds whole 3.00 records of 1186 bytes, not "
                           "4.00 ones" +
                           unchanged +
                           " (zt-fix converts 3.00 data; zt-check shows "
                           "what the files hold)"
                     : review + " is already in the 4.00 layout" + unchanged +
                           " (zt-check shows what the files hold)";
    case Verdict::kOldIndex:
      return index + " holds 3.00 index records of 10 bytes for the " +
             std::to_string(check.records) + " 4.00 reviews of " + review +
             ", as a conversion cut short leaves it" + unchanged +
             " (put the converted index in its place, or restore both files "
             "from a copy)";
    case Verdict::kPartialRecord:
      return review +
             " ends in a partial record: " + std::to_string(check.records) +
             (check.records == 1 ? " whole record of " : " whole records of ") +
             std::to_string(current ? kReviewLength : kOldReviewLength) +
             " bytes and " + std::to_string(check.partial_bytes) +
             (check.partial_bytes == 1 ? " byte more" : " bytes more") +
             unchanged +
             " (to keep the bytes, complete the record from a copy; to drop "
             "them, run again with --drop-partial)";
  }
  return {};
}

// A parallel file that holds more than the reviews' records: the records
// past the last review belong to no review, and reading the files at the
// reviews' record numbers would drop them without a word.  A review file
// cut short leaves this; so does, for a reader of the 3.00 layout, an index
// already in the 4.00 layout (11 bytes a record).
struct ExtraRecords {
  std::string_view file;  // the DOS name: kIndexFile or kTitleFile
  int record_length = 0;
  std::uint64_t records = 0;      // whole records it holds
  std::uint64_t extra_bytes = 0;  // and bytes past them
  bool current_index = false;     // a 4.00 index beside 3.00 reviews
};

// Each parallel file (INDEX.ZTF, then TITLE.ZTF; nothing for a file not
// given) longer than `reviews` records of its layout, for N >= 1.
inline std::vector<ExtraRecords> every_extra_records(
    bool reading_current, std::uint64_t reviews, std::uint64_t index_bytes,
    std::optional<std::uint64_t> title_bytes) {
  std::vector<ExtraRecords> extra;
  if (reviews == 0) return extra;
  const int index_length = reading_current ? kIndexLength : kOldIndexLength;
  if (index_bytes > reviews * index_length) {
    extra.push_back(ExtraRecords{
        kIndexFile, index_length, index_bytes / index_length,
        index_bytes % index_length,
        !reading_current && index_bytes == reviews * kIndexLength});
  }
  if (title_bytes && *title_bytes > reviews * kTitleLength) {
    extra.push_back(ExtraRecords{kTitleFile, kTitleLength,
                                 *title_bytes / kTitleLength,
                                 *title_bytes % kTitleLength, false});
  }
  return extra;
}
// The first of them.
inline std::optional<ExtraRecords> extra_records(
    bool reading_current, std::uint64_t reviews, std::uint64_t index_bytes,
    std::optional<std::uint64_t> title_bytes) {
  std::vector<ExtraRecords> extra =
      every_extra_records(reading_current, reviews, index_bytes, title_bytes);
  if (extra.empty()) return std::nullopt;
  return extra.front();
}

// Why such files are refused, in one line without the program's name: the
// file (as found), both counts and what the user can do.  `drop_flag` is
// the option that drops the extra records knowingly, empty where there is
// none to offer.
inline std::string extra_records_refusal(const ExtraRecords& extra,
                                         std::string_view name,
                                         std::string_view review_name,
                                         std::uint64_t reviews,
                                         bool reading_current,
                                         std::string_view drop_flag) {
  const std::string unchanged =
      reading_current ? "; nothing was changed" : "; nothing converted";
  const std::string of_reviews =
      " for the " + std::to_string(reviews) + (reading_current ? "" : " 3.00") +
      (reviews == 1 ? " review of " : " reviews of ") +
      std::string(review_name);
  if (extra.current_index) {
    return std::string(name) + " holds 4.00 index records of " +
           std::to_string(kIndexLength) + " bytes" + of_reviews +
           ": it is already converted" + unchanged +
           " (put the 3.00 index back, or restore both files from a copy)";
  }
  std::string text = std::string(name) + " holds " +
                     std::to_string(extra.records) +
                     (extra.records == 1 ? " record" : " records") + " of " +
                     std::to_string(extra.record_length) + " bytes";
  if (extra.extra_bytes != 0) {
    text += " and " + std::to_string(extra.extra_bytes) +
            (extra.extra_bytes == 1 ? " byte more" : " bytes more");
  }
  text += of_reviews + unchanged +
          " (a review file cut short leaves this: " + "restore " +
          std::string(review_name) + " from a copy";
  if (!drop_flag.empty()) {
    text += ", or run again with " + std::string(drop_flag) +
            " to drop what lies past review " + std::to_string(reviews);
  }
  return text + ")";
}

// A parallel file (INDEX.ZTF or TITLE.ZTF, `name` as found) that holds
// fewer whole records than the reviews: the files are read at the reviews'
// record numbers, and past its end a record reads as NUL bytes, which the
// programs write into its place as the DOS programs did.  The warning a
// writing program gives, in one line without the program's name, or
// nothing when the file is long enough.
inline std::optional<std::string> short_file_warning(std::string_view name,
                                                     int record_length,
                                                     std::uint64_t bytes,
                                                     std::uint64_t reviews) {
  const std::uint64_t whole = bytes / record_length;
  if (whole >= reviews) return std::nullopt;
  const std::uint64_t missing = reviews - whole;
  std::string text =
      std::string(name) + " holds " + std::to_string(whole) +
      (whole == 1 ? " record" : " records") + " for the " +
      std::to_string(reviews) + (reviews == 1 ? " review" : " reviews") + ": " +
      (missing == 1
           ? "the record missing is"
           : "the " + std::to_string(missing) + " records missing are") +
      " written as NUL bytes";
  if (bytes % record_length != 0) {
    text += " (record " + std::to_string(whole + 1) +
            " in part: the file ends inside it)";
  }
  return text;
}

// What the user is told of one of the DOS names' temporaries (REVIEW.TMP,
// INDEX.TMP, TITLE.TMP, LATEST.TMP) found with no journal beside it: it is
// not ours,
// and after a DOS ZT-SORT or ZT-FIX that was cut short it may hold the only
// copy of a data file, so it is neither deleted nor overwritten.  `name` is
// the entry as found, `target_present` whether its data file is there.
inline std::string foreign_temporary_refusal(std::string_view name,
                                             std::string_view temp,
                                             std::string_view target,
                                             bool target_present) {
  std::string what, job;
  if (temp == kDosTitleTemp) {
    what = "the title keys";
    job = "a sort the DOS ZT-SORT";
  } else if (temp == kDosLatestTemp) {
    what = "the latest list";
    job = "a sort an earlier zt-sort";
  } else {
    what = temp == kDosReviewTemp ? "the reviews" : "the index";
    job = target_present ? "a sort or conversion the DOS ZT-SORT or ZT-FIX"
                         : "a conversion the DOS ZT-FIX";
  }
  std::string text = std::string(name) +
                     " was not left by zt-sort or zt-fix: it may hold " + what +
                     " of " + job + " did not finish";
  if (target_present) {
    text += "; compare it with " + std::string(target) +
            ", then rename or delete it";
  } else {
    text += ", and " + std::string(target) + " is missing: if it does, " +
            "rename it to " + std::string(target) + ", otherwise delete it";
  }
  return text +
         "; nothing was changed (--delete-temporaries deletes it knowingly)";
}

// The data file a temporary of either set of names (upper case) stands in
// for, or nothing when `temp` is no such name.
inline std::optional<std::string_view> target_of_temporary(
    std::string_view temp) {
  constexpr std::array<std::string_view, 4> kTargets{kReviewFile, kIndexFile,
                                                     kTitleFile, kLatestFile};
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    if (temp == kTemporaries[i] || temp == kDosTemporaries[i])
      return kTargets[i];
  }
  return std::nullopt;
}

// A data file without write permission (mode bits with no write bit; on FAT
// and on Windows the read-only attribute): DOS refused to write it, and so
// do the programs, the superuser's runs included.
inline bool write_protected(unsigned mode) { return (mode & 0222) == 0; }
inline std::string write_protected_refusal(std::string_view name,
                                           std::string_view hint,
                                           bool reading_current) {
  return std::string(name) + " is write-protected (read-only)" +
         (reading_current ? "; nothing was changed" : "; nothing converted") +
         " (to have it rewritten, lift the protection first: " +
         std::string(hint) + ")";
}

// What the user is told of replaced files that could not keep their owner:
// `names` (one file unless `plural`) now belong to user `now_owner`, no
// longer to `was_owner`; with the group too where that changed.
inline std::string owner_change_note(std::string_view names, bool plural,
                                     unsigned now_owner, unsigned now_group,
                                     unsigned was_owner, unsigned was_group) {
  const bool group_kept = now_group == was_group;
  auto whose = [&](unsigned owner, unsigned group) {
    std::string text = "user " + std::to_string(owner);
    if (!group_kept) text += " and group " + std::to_string(group);
    return text;
  };
  std::string note = std::string(names) +
                     (plural ? " now belong to " : " now belongs to ") +
                     whose(now_owner, now_group) + ", no longer to " +
                     whose(was_owner, was_group);
  if (group_kept) note += " (group " + std::to_string(now_group) + " kept)";
  return note + ": only the superuser can give a file to another user";
}

}  // namespace zt

#endif  // ZT_COMMON_RECORDS_H_
