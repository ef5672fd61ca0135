// zt-import over an in-memory directory: the round trip through zt-export
// in both formats, edits landing where a user expects, the refusals of bad
// input with their line and member, and the replacement of a database that
// is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/records.h"
#include "export/export_program.h"
#include "export/latest_list.h"
#include "import/import_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;

using Files = std::map<std::string, std::string>;

const std::vector<std::string> kFiles = {"REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF",
                                         "LATEST.ZTF"};

Files data_files(const MemoryFileSystem& fs) {
  Files files;
  for (const std::string& name : kFiles)
    files[name] = contents_or_missing(fs, name);
  return files;
}

// Every entry of the directory with its bytes, to tell that nothing at all
// was written.
Files everything(const MemoryFileSystem& fs) {
  Files files;
  for (const std::string& name : const_cast<MemoryFileSystem&>(fs).list())
    files[name] = fs.exists(name) ? fs.contents(name) : "<directory>";
  return files;
}

struct Exported {
  std::string reviews;
  std::string latest;  // the whole list, zt-export --latest
};

Exported export_database(MemoryFileSystem& fs,
                         ExportFormat format = ExportFormat::kJsonLines) {
  MemoryOutput out;
  ScreenModel screen;
  ProgramRun run = run_program(
      fs, screen, [&](Runtime& rt) { return run_export(rt, format, out); });
  EXPECT_EQ(run.status, kExitDone) << run.errors;
  MemoryOutput latest;
  write_latest_list(read_latest_list(fs), latest);
  return {out.bytes(), latest.bytes()};
}

ProgramRun import_into(MemoryFileSystem& fs, const std::string& input,
                       const std::optional<std::string>& latest = std::nullopt,
                       ImportOptions options = {}) {
  MemoryInput in(input, "reviews");
  MemoryInput list(latest.value_or(""), "latest.jsonl");
  ScreenModel screen;
  return run_program(fs, screen, [&](Runtime& rt) {
    return run_import(rt, options, in, latest ? &list : nullptr);
  });
}

ImportOptions csv() {
  ImportOptions options;
  options.format = ImportFormat::kCsv;
  return options;
}
ImportOptions replacing(ImportOptions options = {}) {
  options.replace = true;
  return options;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

// A database of random bytes: every byte value in its fields, latest
// entries past the tenth, entries whose number fields point at a review in
// each form zt-sort reads, at none, or hold no number, and now and then a
// partial last entry.
MemoryFileSystem random_database(std::mt19937& rng) {
  const int reviews = 1 + static_cast<int>(rng() % 12);
  std::string review = random_bytes(rng, reviews * kReviewLength);
  for (int b = 0; b < 256; ++b) review[b] = static_cast<char>(b);
  std::string latest;
  const int entries = static_cast<int>(rng() % 15);
  for (int e = 0; e < entries; ++e) {
    const int record = 1 + static_cast<int>(rng() % reviews);
    std::string number;
    switch (rng() % 5) {
      case 0:
        number = right_aligned(number_text(record), 5);
        break;
      case 1:
        number = padded(number_text(record), 5);
        break;
      case 2:
        number = random_bytes(rng, 5);
        break;
      case 3:
        number = right_aligned(number_text(reviews + 3), 5);
        break;
      default:
        number = "    0";
        break;
    }
    latest += random_bytes(rng, kLatestTextWidth) + number;
  }
  if (rng() % 3 == 0) latest += random_bytes(rng, 1 + rng() % 68);
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", random_bytes(rng, reviews * kIndexLength));
  fs.put("TITLE.ZTF", random_bytes(rng, reviews * kTitleLength));
  fs.put("LATEST.ZTF", latest);
  return fs;
}

// What the CSV keeps of a text field: a NUL shows as a space.
std::string as_csv_keeps(std::string bytes) {
  for (char& c : bytes)
    if (c == '\0') c = ' ';
  return bytes;
}

TEST(ImportRoundTrip, JsonLinesWithTheWholeLatestListGiveEveryByteBack) {
  std::mt19937 rng(20270103);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MemoryFileSystem original = random_database(rng);
    Exported exported = export_database(original);
    MemoryFileSystem fs;
    ProgramRun run = import_into(fs, exported.reviews, exported.latest);
    ASSERT_EQ(run.status, kExitDone) << run.errors;
    EXPECT_EQ(data_files(fs), data_files(original));
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

TEST(ImportRoundTrip, CsvGivesEveryByteBackButTheNulBytes) {
  std::mt19937 rng(4181);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MemoryFileSystem original = random_database(rng);
    Exported exported = export_database(original, ExportFormat::kCsv);
    MemoryFileSystem fs;
    ProgramRun run = import_into(fs, exported.reviews, exported.latest, csv());
    ASSERT_EQ(run.status, kExitDone) << run.errors;
    Files expected = data_files(original);
    for (const char* name : {"REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF"})
      expected[name] = as_csv_keeps(expected[name]);
    EXPECT_EQ(data_files(fs), expected);
  }
}

TEST(ImportRoundTrip, ACsvWithoutItsByteOrderMarkOrWithLineFeedsAlone) {
  std::mt19937 rng(77);
  MemoryFileSystem original = random_database(rng);
  Exported exported = export_database(original, ExportFormat::kCsv);
  ASSERT_EQ(exported.reviews.substr(0, 3), "\xef\xbb\xbf");
  std::string no_mark = exported.reviews.substr(3);
  // Only the rows' CR LF: the fields' own bytes stay as they are.
  std::string line_feeds;
  bool quoted = false;
  for (std::size_t i = 0; i < exported.reviews.size(); ++i) {
    const char c = exported.reviews[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '\r' && exported.reviews[i + 1] == '\n') continue;
    line_feeds += c;
  }
  for (const std::string& input : {no_mark, line_feeds}) {
    MemoryFileSystem fs;
    ProgramRun run = import_into(fs, input, exported.latest, csv());
    ASSERT_EQ(run.status, kExitDone) << run.errors;
    Files expected = data_files(original);
    for (const char* name : {"REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF"})
      expected[name] = as_csv_keeps(expected[name]);
    EXPECT_EQ(data_files(fs), expected);
  }
}

TEST(ImportRoundTrip, ACsvSavedAgainWithCrLfLineEndsInsideItsFieldsToo) {
  MemoryFileSystem original;
  std::string review = padded("KEY", kReviewLength);
  review.replace(field_offset(kReviewWidths, 10), 5, "first");
  review.replace(field_offset(kReviewWidths, 11), 6, "second");
  original.put("REVIEW.ZTF", review);
  original.put("INDEX.ZTF", padded("F5", kIndexLength));
  original.put("TITLE.ZTF", "KEY     ");
  original.put("LATEST.ZTF", latest_entry(1));
  Exported exported = export_database(original, ExportFormat::kCsv);
  std::string crlf;
  for (char c : exported.reviews) {
    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
    crlf += c;
  }
  ASSERT_NE(crlf, exported.reviews);
  MemoryFileSystem fs;
  ProgramRun run = import_into(fs, crlf, exported.latest, csv());
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_EQ(data_files(fs), data_files(original));
}

// ------------------------------------------------------------ edits

// Five reviews, keys in order, and a latest list pointing at 4, 2 and 5.
MemoryFileSystem small_database() {
  MemoryFileSystem fs;
  std::string review, index, title;
  for (const char* key : {"ALIEN", "BRAZIL", "CASINO", "DUNE", "ERASER"}) {
    std::string r = padded(key, kReviewLength);
    const std::string film = "The film of " + std::string(1, key[0]);
    r.replace(field_offset(kReviewWidths, 2), film.size(), film);
    r.replace(field_offset(kReviewWidths, 10), 9, "Line one.");
    review += r;
    index += "F5 " + padded(key, 8);
    title += padded(key, kTitleLength);
  }
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", index);
  fs.put("TITLE.ZTF", title);
  fs.put("LATEST.ZTF", latest_entry(4, "fourth") + latest_entry(2, "second") +
                           latest_entry(5, "fifth"));
  return fs;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string record_of(const std::string& file, int length, int n) {
  return file.substr(static_cast<std::size_t>(n - 1) * length, length);
}

struct Edit {
  const char* name;
  // The export's lines changed.
  std::vector<std::string> (*edit)(std::vector<std::string>);
  // The keys of the records after the import, in order.
  std::vector<std::string> keys;
  // The record numbers the three latest entries hold afterwards.
  std::vector<std::string> latest_numbers;
};

std::string replace_member(std::string line, const std::string& from,
                           const std::string& to) {
  std::size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

const Edit kEdits[] = {
    {"a field changed",
     [](std::vector<std::string> l) {
       l[2] = replace_member(l[2], "\"review_2\":\"The film of C",
                             "\"review_2\":\"A film of C  ");
       return l;
     },
     {"ALIEN", "BRAZIL", "CASINO", "DUNE", "ERASER"},
     {"    4", "    2", "    5"}},
    {"a line deleted",
     [](std::vector<std::string> l) {
       l.erase(l.begin() + 2);
       return l;
     },
     {"ALIEN", "BRAZIL", "DUNE", "ERASER"},
     {"    3", "    2", "    4"}},
    {"lines reordered",
     [](std::vector<std::string> l) {
       std::swap(l[0], l[4]);
       return l;
     },
     {"ERASER", "BRAZIL", "CASINO", "DUNE", "ALIEN"},
     {"    4", "    2", "    1"}},
    {"a line added without a record",
     [](std::vector<std::string> l) {
       std::string added = replace_member(l[0], "{\"record\":1,", "{");
       added = replace_member(added, "\"title\":\"ALIEN   \"",
                              "\"title\":\"AARDVARK\"");
       added = replace_member(added, "\"review_1\":\"ALIEN   \"",
                              "\"review_1\":\"AARDVARK\"");
       l.insert(l.begin(), added);
       return l;
     },
     {"AARDVARK", "ALIEN", "BRAZIL", "CASINO", "DUNE", "ERASER"},
     {"    5", "    3", "    6"}},
};

TEST(ImportEdits, LandAsTheUserExpectsAndTheLatestEntriesFollow) {
  for (const Edit& edit : kEdits) {
    SCOPED_TRACE(edit.name);
    MemoryFileSystem fs = small_database();
    const Files before = data_files(fs);
    Exported exported = export_database(fs);
    std::string edited = joined(edit.edit(lines_of(exported.reviews)));
    ProgramRun run = import_into(fs, edited, exported.latest, replacing());
    ASSERT_EQ(run.status, kExitDone) << run.errors;
    const std::string titles = fs.contents("TITLE.ZTF");
    ASSERT_EQ(titles.size(), edit.keys.size() * kTitleLength);
    for (std::size_t i = 0; i < edit.keys.size(); ++i) {
      EXPECT_EQ(record_of(titles, kTitleLength, i + 1),
                padded(edit.keys[i], kTitleLength));
    }
    const std::string latest = fs.contents("LATEST.ZTF");
    ASSERT_EQ(latest.size(), 3u * kLatestLength);
    for (int e = 1; e <= 3; ++e) {
      std::string entry = record_of(latest, kLatestLength, e);
      EXPECT_EQ(entry.substr(kLatestTextWidth), edit.latest_numbers[e - 1]);
      // Each entry still points at the review it pointed at.
      const long long now = text_number(entry.substr(kLatestTextWidth));
      const std::string pointed =
          record_of(before.at("LATEST.ZTF"), kLatestLength, e);
      const long long was = text_number(pointed.substr(kLatestTextWidth));
      EXPECT_EQ(record_of(titles, kTitleLength, now),
                record_of(before.at("TITLE.ZTF"), kTitleLength, was));
      EXPECT_EQ(entry.substr(0, kLatestTextWidth),
                pointed.substr(0, kLatestTextWidth));
    }
    // Every record that was not edited is as it was, byte for byte.
    const std::string review = fs.contents("REVIEW.ZTF");
    for (std::size_t i = 0; i < edit.keys.size(); ++i) {
      std::string r = record_of(review, kReviewLength, i + 1);
      EXPECT_EQ(r.substr(0, kTitleLength), padded(edit.keys[i], kTitleLength));
    }
    // zt-sort takes the result: sorted, the entries following again.
    ScreenModel screen;
    EXPECT_EQ(run_program(fs, screen, [](Runtime& rt) { return run_sort(rt); })
                  .status,
              kExitDone);
  }
}

TEST(ImportEdits, TheBodyInPlaceOfFieldsTenToTwentyFour) {
  MemoryFileSystem fs = small_database();
  Exported exported = export_database(fs);
  std::vector<std::string> lines = lines_of(exported.reviews);
  // The fields left out, the body changed.
  std::string line = lines[0];
  for (int f = 10; f <= kReviewFieldCount; ++f) {
    std::string member = "\"review_" + std::to_string(f) + "\":\"";
    std::size_t at = line.find(member);
    std::size_t end = line.find('"', at + member.size());
    line.erase(at, end + 2 - at);
  }
  line = replace_member(line, "\"body\":\"Line one.\"",
                        "\"body\":\"New first line.\\nAnd a second.\"");
  lines[0] = line;
  ProgramRun run = import_into(fs, joined(lines), exported.latest, replacing());
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  const std::string r = record_of(fs.contents("REVIEW.ZTF"), kReviewLength, 1);
  EXPECT_EQ(r.substr(field_offset(kReviewWidths, 10), 73),
            padded("New first line.", 73));
  EXPECT_EQ(r.substr(field_offset(kReviewWidths, 11), 73),
            padded("And a second.", 73));
  EXPECT_EQ(r.substr(field_offset(kReviewWidths, 12), 73), padded("", 73));
}

TEST(ImportLatest, RebuiltFromTheMembersWithItsGapsFilled) {
  MemoryFileSystem original = small_database();
  // Entry 2 points at no review: the export leaves it out of every line.
  original.put("LATEST.ZTF", latest_entry(4, "fourth") +
                                 latest_entry("  abc", "nowhere") +
                                 latest_entry(5, "fifth"));
  Exported exported = export_database(original);
  std::vector<std::string> lines = lines_of(exported.reviews);
  std::swap(lines[3], lines[4]);
  MemoryFileSystem fs;
  ProgramRun run = import_into(fs, joined(lines));
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("1 latest entry between 1 and 3 given by "
                                    "no review"));
  EXPECT_EQ(fs.contents("LATEST.ZTF"), latest_entry(5, "fourth") +
                                           std::string(kLatestLength, ' ') +
                                           latest_entry(4, "fifth"));
}

TEST(ImportLatest, AMemberEditedBesideTheWholeListIsSaid) {
  MemoryFileSystem fs = small_database();
  Exported exported = export_database(fs);
  std::vector<std::string> lines = lines_of(exported.reviews);
  lines[3] = replace_member(lines[3], "\"text\":\"fourth", "\"text\":\"FOURTH");
  ProgramRun run = import_into(fs, joined(lines), exported.latest, replacing());
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_THAT(run.errors,
              HasSubstr("1 review's latest member says other than the whole "
                        "list in latest.jsonl, which is what LATEST.ZTF gets "
                        "(line 4)"));
  EXPECT_EQ(fs.contents("LATEST.ZTF").substr(0, 6), "fourth");
  // Unedited, nothing is said.
  run = import_into(fs, exported.reviews, exported.latest, [] {
    ImportOptions o = replacing();
    o.ignore_changes = true;
    return o;
  }());
  EXPECT_THAT(run.errors, Not(HasSubstr("latest member")));
}

TEST(ImportLatest, FromCsvTheDirectorysListFollowsItsReviews) {
  MemoryFileSystem fs = small_database();
  Exported exported = export_database(fs, ExportFormat::kCsv);
  std::vector<std::string> lines = lines_of(exported.reviews);
  // The header, then DUNE's row (record 4) deleted.
  lines.erase(lines.begin() + 4);
  ProgramRun run =
      import_into(fs, joined(lines), std::nullopt, replacing(csv()));
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("1 latest entry points at a review the "
                                    "input no longer holds"));
  EXPECT_EQ(fs.contents("LATEST.ZTF"), std::string(kLatestLength, ' ') +
                                           latest_entry(2, "second") +
                                           latest_entry(4, "fifth"));
}

// ------------------------------------------------------------ refusals

// One good line of the small database, to break.
std::string good_line() {
  MemoryFileSystem fs = small_database();
  return lines_of(export_database(fs).reviews)[0];
}

struct BadInput {
  const char* name;
  std::string input;
  std::vector<std::string> said;  // each in the refusal
};

std::vector<BadInput> bad_json() {
  const std::string g = good_line();
  auto with = [&](const std::string& from, const std::string& to) {
    return replace_member(g, from, to);
  };
  return {
      {"not JSON", "{\"record\":1,\n", {"line 1, column 13: "}},
      {"not an object",
       "[1]\n",
       {"line 1, column 1: a review is a JSON object"}},
      {"not UTF-8",
       with("\"title\":\"ALIEN   \"", "\"title\":\"AL\xffIEN  \""),
       {"line 1, column 13: title is not UTF-8 (character 3)"}},
      {"a NUL byte",
       with("{", std::string("{\0", 2)),
       {"line 1, column 2: a NUL byte"}},
      {"an unknown member",
       with("\"body\"", "\"bodie\":1,\"body\""),
       {"line 1, column ", "unknown member \"bodie\""}},
      {"a member given twice",
       with("\"body\"", "\"title\":\"X\",\"body\""),
       {"line 1, column ", "title is given twice"}},
      {"a member missing",
       with("\"review_3\":\"          \",", ""),
       {"line 1: review_3 is missing"}},
      {"too long",
       with("\"review_3\":\"          \"", "\"review_3\":\"0123456789A\""),
       {"line 1, column ",
        "review_3 is 11 characters long, and the field holds 10"}},
      {"not in code page 437",
       with("\"review_3\":\"          \"", "\"review_3\":\"\\u20ac\""),
       {"line 1, column ",
        "review_3 holds U+20AC (character 1), which code page 437 lacks"}},
      {"a string of the wrong kind",
       with("\"review_3\":\"          \"", "\"review_3\":3"),
       {"review_3 is a number, not a string"}},
      {"a review field null",
       with("\"review_3\":\"          \"", "\"review_3\":null"),
       {"review_3 is null"}},
      {"body and fields disagree",
       with("\"body\":\"Line one.\"", "\"body\":\"Line 1.\""),
       {"line 1, column ", "body and review_10 to review_24 disagree"}},
      {"a record of no number",
       with("{\"record\":1", "{\"record\":\"1\""),
       {"record is a string, not a whole number"}},
      {"record 0",
       with("{\"record\":1", "{\"record\":0"),
       {"record is not a record number"}},
      {"an index member null alone",
       with("\"index_2\":\"5 \"", "\"index_2\":null"),
       {"index_1, index_2 and index_3 are null together"}},
      {"a latest entry of no number",
       with("\"latest\":[]", "\"latest\":[{\"entry\":\"x\",\"text\":\"\"}]"),
       {"latest: entry is a string, not a whole number"}},
      {"a latest text too long",
       with("\"latest\":[]", "\"latest\":[{\"entry\":1,\"text\":\"" +
                                 std::string(65, 'x') + "\"}]"),
       {"latest entry 1: text is 65 characters long"}},
      {"a record given twice",
       g + "\n" + g,
       {"line 2, column 2: record is 1, as on line 1"}},
      {"a latest entry given twice",
       with("\"latest\":[]", "\"latest\":[{\"entry\":3,\"text\":\"a\"}]") +
           "\n" +
           replace_member(with("\"latest\":[]",
                               "\"latest\":[{\"entry\":3,\"text\":\"b\"}]"),
                          "{\"record\":1", "{\"record\":2"),
       {"line 2: latest entry 3 is given on line 1 too"}},
      {"every problem of every line",
       with("\"review_3\":\"          \"", "\"review_3\":\"0123456789A\"") +
           "\n" +
           replace_member(with("\"body\"", "\"bodie\":1,\"body\""),
                          "{\"record\":1", "{\"record\":2"),
       {"line 1, column ", "review_3 is 11", "line 2, column ",
        "unknown member", "2 problems in the input"}},
  };
}

TEST(ImportRefusals, EachNamesItsLineAndMemberAndNothingIsWritten) {
  for (const BadInput& bad : bad_json()) {
    SCOPED_TRACE(bad.name);
    MemoryFileSystem fs;
    ProgramRun run = import_into(fs, bad.input + "\n");
    EXPECT_EQ(run.status, kExitFailed);
    for (const std::string& said : bad.said)
      EXPECT_THAT(run.errors, HasSubstr(said));
    EXPECT_THAT(run.errors, HasSubstr("nothing was imported"));
    EXPECT_EQ(everything(fs), Files{});
  }
}

TEST(ImportRefusals, CsvNamesItsLineAndColumn) {
  MemoryFileSystem db = small_database();
  const std::vector<std::string> lines =
      lines_of(export_database(db, ExportFormat::kCsv).reviews);
  const std::string header = lines[0] + "\n";
  const std::string row = lines[1].substr(0, lines[1].size() - 1);  // no CR
  const BadInput kBad[] = {
      {"a field too many",
       header + row + ",\"\"\r\n",
       {"line 2: 32 fields, and the header has 31"}},
      {"an unknown column",
       "record,titel\r\n",
       {"line 1, column 8: unknown column \"titel\""}},
      {"a column twice",
       "record,record\r\n",
       {"line 1, column 8: column record is given twice"}},
      {"a quote in an unquoted field",
       header + "1,AB\"C\r\n",
       {"line 2, column 5: a quote in a field without quotes"}},
      {"a quoted field that never ends",
       header + "1,\"ABC\r\n",
       {"line 2, column 3: a quoted field that never ends"}},
      {"text after the closing quote",
       header + "1,\"A\"B\r\n",
       {"line 2, column 6: text after a quoted field"}},
      {"a record of no number",
       header + replace_member(row, "1,\"ALIEN\"", "x,\"ALIEN\"") + "\n",
       {"line 2, column 1: column 1 (record) is not a record number"}},
      {"too long",
       header +
           replace_member(row, "\"ALIEN\",\"ALIEN\"",
                          "\"ALIEN\",\"ALIENALIEN\"") +
           "\n",
       {"line 2, column ",
        "column 3 (review_1) is 10 characters long, and the field holds 8"}},
      {"latest not numbers",
       header + row.substr(0, row.size() - 2) + "\"one\"\r\n",
       {"column 31 (latest) holds entry numbers"}},
  };
  for (const BadInput& bad : kBad) {
    SCOPED_TRACE(bad.name);
    MemoryFileSystem fs;
    ProgramRun run = import_into(fs, bad.input, std::nullopt, csv());
    EXPECT_EQ(run.status, kExitFailed);
    for (const std::string& said : bad.said)
      EXPECT_THAT(run.errors, HasSubstr(said));
    EXPECT_EQ(everything(fs), Files{});
  }
}

TEST(ImportRefusals, CsvEmptyFieldsWithAndWithoutQuotes) {
  MemoryFileSystem db = small_database();
  std::vector<std::string> lines =
      lines_of(export_database(db, ExportFormat::kCsv).reviews);
  // No title and no index record (empty, no quotes), and an empty review_3
  // in quotes.
  std::string row = replace_member(lines[1], "1,\"ALIEN\",", "1,,");
  row = replace_member(row, ",\"F\",\"5\",\"ALIEN\",", ",,,,");
  ASSERT_THAT(row, Not(HasSubstr("\"F\",\"5\"")));
  lines[1] = row;
  MemoryFileSystem fs;
  ProgramRun run = import_into(fs, joined(lines), std::nullopt, csv());
  ASSERT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("1 review has no title record"));
  EXPECT_THAT(run.errors, HasSubstr("1 review has no index record"));
  EXPECT_EQ(fs.contents("TITLE.ZTF").substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(fs.contents("INDEX.ZTF").substr(0, 11), std::string(11, '\0'));
}

// ------------------------------------------------------------ a database there

TEST(ImportReplace, ADatabaseThereIsReplacedOnlyWhenAskedTo) {
  MemoryFileSystem fs = small_database();
  const Files before = everything(fs);
  Exported exported = export_database(fs);
  std::vector<std::string> lines = lines_of(exported.reviews);
  lines.pop_back();
  ProgramRun run = import_into(fs, joined(lines), exported.latest);
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_THAT(run.errors, HasSubstr("the directory holds a database already"));
  EXPECT_THAT(run.errors, HasSubstr("--replace"));
  EXPECT_EQ(everything(fs), before);
  run = import_into(fs, joined(lines), exported.latest, replacing());
  EXPECT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_EQ(fs.contents("TITLE.ZTF").size(), 4u * kTitleLength);
  EXPECT_THAT(run.errors,
              HasSubstr("4 reviews imported, the database replaced"));
}

// An input of no review (a filter before the import that failed and wrote
// nothing) never empties a database; into a directory of none it makes the
// four files empty.
TEST(ImportReplace, AnInputOfNoReviewNeverEmptiesADatabase) {
  MemoryFileSystem exported_from = small_database();
  const std::string csv_text =
      export_database(exported_from, ExportFormat::kCsv).reviews;
  const std::string header = csv_text.substr(0, csv_text.find("\r\n") + 2);
  struct Case {
    const char* what;
    std::string input;
    ImportOptions options;
  };
  const Case kCases[] = {
      {"nothing", "", {}},
      {"blank lines", "\n\n", {}},
      {"a CSV header alone", header, csv()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = small_database();
    const Files before = everything(fs);
    ProgramRun run =
        import_into(fs, c.input, std::nullopt, replacing(c.options));
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_THAT(run.errors, HasSubstr("the input holds no review"));
    EXPECT_EQ(everything(fs), before);

    MemoryFileSystem empty;
    run = import_into(empty, c.input, std::nullopt, c.options);
    EXPECT_EQ(run.status, kExitDone) << run.errors;
    for (const std::string& name : kFiles) EXPECT_EQ(empty.contents(name), "");
  }
}

TEST(ImportReplace, RefusedWhenTheApplicationSavedSomethingSinceTheExport) {
  MemoryFileSystem fs = small_database();
  Exported exported = export_database(fs);
  // The application changes a title after the export.
  std::string titles = fs.contents("TITLE.ZTF");
  titles[0] = 'a';
  fs.put("TITLE.ZTF", titles);
  const Files before = everything(fs);
  ProgramRun run =
      import_into(fs, exported.reviews, exported.latest, replacing());
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_THAT(run.errors, HasSubstr("the database changed since the export "
                                    "that latest.jsonl records (TITLE.ZTF "
                                    "holds other bytes)"));
  EXPECT_THAT(run.errors, HasSubstr("--ignore-changes"));
  EXPECT_EQ(everything(fs), before);

  ImportOptions knowingly = replacing();
  knowingly.ignore_changes = true;
  run = import_into(fs, exported.reviews, exported.latest, knowingly);
  EXPECT_EQ(run.status, kExitDone) << run.errors;
  EXPECT_EQ(fs.contents("TITLE.ZTF")[0], 'A');
}

TEST(ImportReplace, RefusesWhatZtSortRefuses) {
  struct Case {
    const char* name;
    void (*set_up)(MemoryFileSystem&);
    const char* said;
  };
  const Case kCases[] = {
      {"held",
       [](MemoryFileSystem& fs) {
         fs.hold_elsewhere("INDEX.ZTF", "process 4711, dosbox");
       },
       "INDEX.ZTF is open in another program (process 4711, dosbox)"},
      {"write-protected",
       [](MemoryFileSystem& fs) {
         fs.put("LATEST.ZTF", fs.contents("LATEST.ZTF"), 0444);
       },
       "LATEST.ZTF is write-protected"},
      {"a temporary not ours",
       [](MemoryFileSystem& fs) { fs.put("INDEX.TMP", "dos"); },
       "INDEX.TMP was not left by zt-sort or zt-fix"},
      {"a run at work",
       [](MemoryFileSystem& fs) { fs.set_locked_elsewhere(true); },
       "another zt-sort or zt-fix is at work"},
      {"a link", [](MemoryFileSystem& fs) { fs.set_links("REVIEW.ZTF", 2); },
       "REVIEW.ZTF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs = small_database();
    Exported exported = export_database(fs);
    c.set_up(fs);
    const Files before = data_files(fs);
    ProgramRun run =
        import_into(fs, exported.reviews, exported.latest, replacing());
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_THAT(run.errors, HasSubstr(c.said));
    EXPECT_EQ(data_files(fs), before);
    for (std::string_view temp : {"REVIEW.TMP", "TITLE.TMP", "LATEST.TMP"})
      EXPECT_FALSE(fs.exists(std::string(temp)));
    EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
  }
}

TEST(ImportReplace, ADataFileMadeMeanwhileIsNotReplaced) {
  MemoryFileSystem original = small_database();
  Exported exported = export_database(original);
  MemoryFileSystem fs;
  // The application saves a latest list of its own while the temporaries
  // are written.
  bool made = false;
  fs.before_call = [&](long, const std::string& what) {
    if (!made && what.rfind("write ", 0) == 0) {
      made = true;
      fs.put("LATEST.ZTF", latest_entry(1, "the application's"));
    }
  };
  ProgramRun run = import_into(fs, exported.reviews, exported.latest);
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_THAT(run.errors, HasSubstr("LATEST.ZTF was made by another program "
                                    "while zt-import was running"));
  EXPECT_EQ(fs.contents("LATEST.ZTF"), latest_entry(1, "the application's"));
  EXPECT_FALSE(fs.exists("REVIEW.ZTF"));
  EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
  for (std::string_view temp : kTemporaries)
    EXPECT_FALSE(fs.exists(std::string(temp))) << temp;
  EXPECT_EQ(fs.open_handles(), 0);
}

TEST(ImportReplace, AnInputThatIsADataFileOfTheDirectoryIsRefused) {
  MemoryFileSystem fs = small_database();
  Exported exported = export_database(fs);
  MemoryInput in(exported.reviews, "standard input");
  in.set_identity(fs.stat("REVIEW.ZTF")->id);
  ScreenModel screen;
  const Files before = everything(fs);
  ProgramRun run = run_program(fs, screen, [&](Runtime& rt) {
    return run_import(rt, replacing(), in, nullptr);
  });
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_THAT(run.errors,
              HasSubstr("the input (standard input) is REVIEW.ZTF"));
  EXPECT_EQ(everything(fs), before);
}

TEST(ImportReplace, ADryRunForetellsAndChangesNothing) {
  MemoryFileSystem fs = small_database();
  Exported exported = export_database(fs);
  const Files before = everything(fs);
  MemoryInput in(exported.reviews), list(exported.latest);
  ImportDryRun dry = dry_run_import(fs, replacing(), in, &list);
  EXPECT_EQ(dry.run.status, kExitDone) << dry.run.message;
  std::ostringstream out;
  print_dry_run(dry, out);
  EXPECT_THAT(out.str(), HasSubstr("zt-import would import 5 reviews, "
                                   "replacing the database"));
  EXPECT_THAT(out.str(), HasSubstr("REVIEW.ZTF  would be written, 5935 bytes"));
  EXPECT_EQ(everything(fs), before);
}

TEST(ImportRefusals, AnInputThatCannotBeReadWritesNothing) {
  MemoryFileSystem db = small_database();
  const std::string reviews = export_database(db).reviews;
  for (ImportFormat format : {ImportFormat::kJsonLines, ImportFormat::kCsv}) {
    MemoryInput in(reviews, "reviews.jsonl");
    in.fail_after(reviews.size() / 2, EIO);
    MemoryFileSystem fs;
    ScreenModel screen;
    ImportOptions options;
    options.format = format;
    ProgramRun run = run_program(fs, screen, [&](Runtime& rt) {
      return run_import(rt, options, in, nullptr);
    });
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_THAT(run.errors, HasSubstr("cannot read the input: read "
                                      "reviews.jsonl: "));
    EXPECT_THAT(run.errors, HasSubstr("nothing was imported"));
    EXPECT_EQ(everything(fs), Files{});
  }
}

// The dry run says what the run would say: each warning of an import and
// each problem of a refused input on a line of its own.
TEST(ImportReplace, ADryRunSaysEachWarningAndEachProblemOnALineOfItsOwn) {
  const std::string g = good_line();
  struct Case {
    const char* what;
    std::string input;
    int status;
    std::vector<std::string> said;
  };
  const Case kCases[] = {
      {"a title null",
       replace_member(g, "\"title\":\"ALIEN   \"", "\"title\":null") + "\n",
       kExitDone,
       {"zt-import would import 1 review into new files\n"
        "  1 review has no title record (null, as for a short TITLE.ZTF): "
        "written as NUL bytes (line 1)\n",
        "\n  TITLE.ZTF   would be created, 8 bytes\n"}},
      {"two titles null",
       replace_member(g, "\"title\":\"ALIEN   \"", "\"title\":null") + "\n" +
           replace_member(
               replace_member(g, "\"title\":\"ALIEN   \"", "\"title\":null"),
               "{\"record\":1", "{\"record\":2") +
           "\n",
       kExitDone,
       {"\n  2 reviews have no title record (null, as for a short TITLE.ZTF): "
        "written as NUL bytes (lines 1, 2)\n"}},
      {"two problems",
       replace_member(g, "\"body\"", "\"bodie\":1,\"body\"") + "\n" +
           replace_member(g, "{\"record\":1", "{\"record\":0") + "\n",
       kExitFailed,
       {"zt-import would refuse:\n  line 1, column ",
        "\n  line 2, column 2: record is not a record number",
        "\n  2 problems in the input; nothing was imported\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    MemoryInput in(c.input);
    ImportDryRun dry = dry_run_import(fs, {}, in, nullptr);
    EXPECT_EQ(dry.run.status, c.status) << dry.run.message;
    std::ostringstream out;
    print_dry_run(dry, out);
    for (const std::string& said : c.said)
      EXPECT_THAT(out.str(), HasSubstr(said));
    EXPECT_EQ(everything(fs), Files{});
  }
}

TEST(ImportLimits, MoreReviewsThanTheDatabaseCanCountAreRefused) {
  const std::string g = good_line();
  const std::string no_record = replace_member(g, "{\"record\":1,", "{");
  std::string input;
  for (std::uint64_t i = 0; i < kMaxRecordCount + 1; ++i)
    input += no_record + "\n";
  MemoryFileSystem fs;
  ProgramRun run = import_into(fs, input);
  EXPECT_EQ(run.status, kExitFailed);
  EXPECT_THAT(run.errors, HasSubstr("line 32768: more than 32767 reviews"));
  EXPECT_EQ(everything(fs), Files{});
}

// The warning that zt-sort will refuse what its table cannot hold comes
// only past that number, and the largest count a record number can reach
// is imported whole.
TEST(ImportLimits, AboveTheSortersTableAWarningUpToTheRecordCountAnImport) {
  const std::string no_record =
      replace_member(good_line(), "{\"record\":1,", "{");
  struct Case {
    std::uint64_t reviews;
    bool warned;
  };
  for (const Case c : {Case{kMaxReviews, false}, Case{kMaxReviews + 1, true},
                       Case{kMaxRecordCount, true}}) {
    SCOPED_TRACE(c.reviews);
    std::string input;
    for (std::uint64_t i = 0; i < c.reviews; ++i) input += no_record + "\n";
    MemoryFileSystem fs;
    ProgramRun run = import_into(fs, input);
    ASSERT_EQ(run.status, kExitDone) << run.errors;
    EXPECT_EQ(fs.contents("REVIEW.ZTF").size(), c.reviews * kReviewLength);
    EXPECT_EQ(fs.contents("TITLE.ZTF").size(), c.reviews * kTitleLength);
    EXPECT_EQ(run.errors.find("zt-sort sorts at most 2000 and will refuse") !=
                  std::string::npos,
              c.warned)
        << run.errors;
  }
}

}  // namespace
}  // namespace zt
