// zt-export over an in-memory directory: what each review becomes in both
// formats, the refusals, that only reads are made, and the failures to read
// and to write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"
#include "export/export_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A review record from its fields, each padded to its width.
std::string review(const std::vector<std::string>& fields) {
  std::string record;
  // Fields that the caller leaves out become all padding, so the record has its full length
  // however few are given.
  for (int f = 0; f < kReviewFieldCount; ++f) {
    record += padded(f < static_cast<int>(fields.size()) ? fields[f] : "",
                     kReviewWidths[f]);
  }
  return record;
}

// The three fields take 1, 2 and 8 bytes, which makes the 11-byte index record of the 4.00 layout.
std::string index_record(const std::string& a, const std::string& b,
                         const std::string& c) {
  return padded(a, 1) + padded(b, 2) + padded(c, 8);
}

// A database of `count` plain reviews in the 4.00 layout.
void put_database(MemoryFileSystem& fs, int count) {
  // Record r of each of the three files belongs to review r. LATEST.ZTF is not written here; a
  // test that needs it adds its own.
  std::string reviews, indexes, titles;
  for (int r = 1; r <= count; ++r) {
    std::string key = "KEY" + std::to_string(r);
    reviews += review({key, "Title " + std::to_string(r)});
    indexes += index_record("F", "5", key);
    titles += padded(key, kTitleLength);
  }
  fs.put("REVIEW.ZTF", reviews);
  fs.put("INDEX.ZTF", indexes);
  fs.put("TITLE.ZTF", titles);
}

struct ExportRun {
  int status;
  std::string output;
  std::string errors;
};

// Runs the export against a screen and an output made for this one run, and hands back the status,
// the output bytes and the error text.
ExportRun run(MemoryFileSystem& fs,
              ExportFormat format = ExportFormat::kJsonLines) {
  ScreenModel screen;
  MemoryOutput out;
  ProgramRun result = run_program(
      fs, screen, [&](Runtime& rt) { return run_export(rt, format, out); });
  // Exactly one of the two must hold, whatever the outcome: an output is either finished or
  // abandoned, never both and never left undecided. Every test that goes through this helper
  // checks it.
  EXPECT_TRUE(out.finished() != out.abandoned());
  return {result.status, out.bytes(), result.errors};
}

// The ending closes a piece and is not part of it, so "a\nb\n" gives two pieces and no empty third
// one.
std::vector<std::string> split(const std::string& text,
                               const std::string& end) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = text.find(end, at);
    lines.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  return lines;
}

TEST(ExportJson, EachReviewIsOneLineOfItsFieldsBodyAndLatestEntries) {
  MemoryFileSystem fs;
  // Body lines with trailing spaces, an empty line inside and empty lines
  // at the end; PC text and the characters JSON escapes.
  std::vector<std::string> fields = {"AM\x90LIE", "Am\x82lie \"quoted\" \\"};
  // With nine fields filled up to here, the three added next are review_10 to review_12, which are
  // the first lines of the body.
  fields.resize(9, "x");
  fields.push_back("First line   ");
  fields.push_back("");
  fields.push_back("Third\tline");
  std::string second = review({"B"});
  fs.put("REVIEW.ZTF", review(fields) + second);
  fs.put("INDEX.ZTF",
         index_record("F", "5", "AM\x90LIE") + index_record("A", "1", "B"));
  fs.put("TITLE.ZTF", padded("AM\x90LIE", 8) + padded("B", 8));
  // Entries are numbered from 1 by their place in the file. Entries 1 and 3 point at review 1 and
  // entry 2 at review 2; entry 4 names review 7, which does not exist here.
  fs.put("LATEST.ZTF", latest_entry(1, "newest") + latest_entry(2) +
                           latest_entry(1, "older") + latest_entry(7));
  ExportRun result = run(fs);
  ASSERT_EQ(result.status, kExitDone) << result.errors;
  EXPECT_THAT(result.errors, IsEmpty());
  std::vector<std::string> lines = split(result.output, "\n");
  ASSERT_EQ(lines.size(), 2u);
  const std::string& line = lines[0];
  // JSON keeps the padding of the single fields: the six bytes of the key come out with two spaces
  // to fill its width of 8. The body below is different, as its lines lose their trailing spaces.
  EXPECT_THAT(line, StartsWith("{\"record\":1,\"title\":\"AM\\u00c9LIE  \","
                               "\"review_1\":\"AM\\u00c9LIE  \","
                               "\"review_2\":\"Am\\u00e9lie \\\"quoted\\\" "
                               "\\\\"));
  EXPECT_THAT(line, HasSubstr("\"review_7\":\"x \",\"review_8\":"));
  EXPECT_THAT(line, HasSubstr("\"review_24\":\"" + std::string(73, ' ') +
                              "\",\"index_1\":\"F\",\"index_2\":\"5 \","
                              "\"index_3\":\"AM\\u00c9LIE  \""));
  EXPECT_THAT(line, HasSubstr("\"body\":\"First line\\n\\nThird\\tline\","));
  // The text of an entry is 64 bytes wide, so the 6 letters of "newest" are followed by 58 spaces.
  EXPECT_THAT(line, HasSubstr("\"latest\":[{\"entry\":1,\"text\":\"newest" +
                              std::string(58, ' ') + "\"},{\"entry\":3,"));
  EXPECT_EQ(line.back(), '}');
  // The second review has only its first field, so its body lines are all blank and the body is an
  // empty string, not a run of line breaks.
  EXPECT_THAT(lines[1], HasSubstr("\"body\":\"\",\"latest\":[{\"entry\":2,"));
  // Characters outside ASCII must come out as escapes, so the line feed that ends each review is
  // the only byte outside printable ASCII.
  for (unsigned char c : result.output) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
  }
}

// Each text field as the PC's screen showed it: a NUL as a space, no
// trailing spaces (nor NULs, which are spaces on the screen).
TEST(ExportCsv, QuotedFieldsInUtf8WithCrlfAByteOrderMarkAndNoPadding) {
  MemoryFileSystem fs;
  std::vector<std::string> fields = {"A,B", "say \"hi\"", "two\nlines",
                                     std::string(1, '\0')};
  // This fills up to review_8, so the next field is review_9 and the body starts with the one
  // after it.
  fields.resize(8, "");
  fields.push_back(std::string("a\0b \0\0", 6));
  fields.push_back("\x90t\x82  ");
  fields.push_back(std::string(73, '\0'));
  fields.push_back(std::string("x\0\0 ", 4));
  fields.push_back(std::string("\0 \0", 3));
  fs.put("REVIEW.ZTF", review(fields));
  fs.put("INDEX.ZTF", index_record("F", std::string("5\0", 2), "A,B"));
  fs.put("TITLE.ZTF", std::string("A,B\0\0   ", 8));
  // Entries 1 and 3 point at review 1, while entry 2 names a review that is not there. That gives
  // "1 3" in the last column.
  fs.put("LATEST.ZTF", latest_entry(1) + latest_entry(9) + latest_entry(1));
  ExportRun result = run(fs, ExportFormat::kCsv);
  ASSERT_EQ(result.status, kExitDone) << result.errors;
  // Rows end in CRLF while a line break inside a quoted field is a bare LF, so splitting on CRLF
  // keeps "two\nlines" and the body within their row.
  std::vector<std::string> rows = split(result.output, "\r\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], StartsWith("\xef\xbb\xbfrecord,title,review_1,"));
  EXPECT_THAT(rows[0], HasSubstr(",review_24,index_1,index_2,index_3,body,"
                                 "latest"));
  // The record gives 13 fields, so these eleven hold only padding and come out as empty quoted
  // fields.
  std::string fields_14_to_24;
  for (int f = 14; f <= 24; ++f) fields_14_to_24 += "\"\",";
  // The body is made of review_10 to review_12: the all-NUL line in the middle stays as an empty
  // line, and the blank lines after "x" are dropped.
  EXPECT_EQ(
      rows[1],
      "1,\"A,B\",\"A,B\",\"say \"\"hi\"\"\",\"two\nlines\",\"\",\"\",\"\","
      "\"\",\"\",\"a b\",\"\u00c9t\u00e9\",\"\",\"x\",\"\"," +
          fields_14_to_24 +
          "\"F\",\"5\",\"A,B\",\"\u00c9t\u00e9\n\nx\",\"1 3\"");
}

TEST(ExportFiles, AShortIndexOrTitleFileLeavesFieldsOutAndSaysSo) {
  MemoryFileSystem fs;
  put_database(fs, 3);
  fs.put("TITLE.ZTF", padded("KEY1", 8) + "KEY");  // one whole key
  // Two whole index records are left. Review 1 then has both a title and an index record, review 2
  // only the index record, and review 3 neither.
  fs.put("INDEX.ZTF", fs.contents("INDEX.ZTF").substr(0, 2 * kIndexLength));
  ExportRun json = run(fs);
  ASSERT_EQ(json.status, kExitDone) << json.errors;
  std::vector<std::string> lines = split(json.output, "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"title\":\"KEY1    \""));
  EXPECT_THAT(lines[1], HasSubstr("\"title\":null"));
  EXPECT_THAT(lines[1], HasSubstr("\"index_3\":\"KEY2    \""));
  EXPECT_THAT(lines[2], HasSubstr("\"index_1\":null,\"index_2\":null,"
                                  "\"index_3\":null"));
  EXPECT_THAT(json.errors, HasSubstr("TITLE.ZTF holds 1 whole records for 3"));
  EXPECT_THAT(json.errors, HasSubstr("INDEX.ZTF holds 2 whole records for 3"));
  ExportRun csv = run(fs, ExportFormat::kCsv);
  // Row 0 is the header, so this is review 2. Its missing title is left wholly empty, without the
  // quotes that a field which is present but blank gets.
  EXPECT_THAT(split(csv.output, "\r\n")[2], StartsWith("2,,\"KEY2"));
}

// As zt-sort reads the list: a partial last entry, which it leaves as it
// is, points at no review whatever its bytes would read as.
TEST(ExportFiles, APartialLastLatestEntryPointsAtNoReviewAndSaysSo) {
  MemoryFileSystem fs;
  put_database(fs, 2);
  // After 64 bytes of text, " 2" stands where the review number begins. Read as a number it would
  // point at review 2, the same review as the whole entry before it, so a wrong reading would show
  // in that review's output.
  fs.put("LATEST.ZTF", latest_entry(2, "whole") + std::string(64, 'x') + " 2");
  for (ExportFormat format : {ExportFormat::kJsonLines, ExportFormat::kCsv}) {
    ExportRun result = run(fs, format);
    ASSERT_EQ(result.status, kExitDone) << result.errors;
    EXPECT_EQ(result.errors,
              "zt-export: LATEST.ZTF ends in a partial entry: entry 2 holds 66 "
              "of 69 bytes and points at no review\n");
    if (format == ExportFormat::kCsv) {
      // Only entry 1 is listed for review 2; had the partial entry counted, the column would hold
      // "1 2".
      EXPECT_THAT(result.output, HasSubstr(",\"1\"\r\n"));
    } else {
      EXPECT_THAT(result.output,
                  HasSubstr("\"latest\":[{\"entry\":1,\"text\":\"whole"));
      EXPECT_THAT(result.output, Not(HasSubstr("\"entry\":2")));
    }
  }
}

// A directory with none of the four files is no database, as zt-check
// says; one file alone is a database of what it holds.
TEST(ExportFiles, NoFilesAtAllIsNoDatabaseButOneFileIsAnExport) {
  MemoryFileSystem fs;
  for (ExportFormat format : {ExportFormat::kJsonLines, ExportFormat::kCsv}) {
    ExportRun result = run(fs, format);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_THAT(result.output, IsEmpty());
    EXPECT_EQ(result.errors, "zt-export: " + std::string(kNoDatabase) +
                                 "; nothing was exported (give the database "
                                 "directory as the operand)\n");
  }
  EXPECT_TRUE(fs.snapshot().empty());
  fs.put("latest.ztf", latest_entry(1));
  EXPECT_EQ(run(fs).status, kExitDone);
  EXPECT_EQ(split(run(fs, ExportFormat::kCsv).output, "\r\n").size(), 1u);
  EXPECT_FALSE(fs.exists("REVIEW.ZTF"));
}

// Data not plainly in the 4.00 layout is refused with zt-sort's rule,
// before anything is written.
TEST(ExportRefusals, DataNotPlainlyInTheCurrentLayoutIsRefused) {
  struct Case {
    const char* what;
    std::uint64_t review_bytes, index_bytes;
    const char* message;
  };
  const Case kCases[] = {
      {"3.00 review and index", 3 * 1186, 3 * 10, "in the 3.00 layout"},
      {"3.00 reviews alone", 3 * 1186, 3 * 11, "whole 3.00 records"},
      {"a conversion cut short", 3 * 1187, 3 * 10,
       "INDEX.ZTF holds 3.00 index records"},
      {"a partial review record", 3 * 1187 + 5, 3 * 11,
       "3 whole records of 1187 bytes and 5 bytes more"},
      {"shorter than one record", 100, 0, "0 whole records"},
  };

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    fs.put("REVIEW.ZTF", std::string(c.review_bytes, 'r'));
    fs.put("INDEX.ZTF", std::string(c.index_bytes, 'i'));
    for (ExportFormat format : {ExportFormat::kJsonLines, ExportFormat::kCsv}) {
      ExportRun result = run(fs, format);
      EXPECT_EQ(result.status, kExitFailed);
      EXPECT_THAT(result.output, IsEmpty());
      EXPECT_THAT(result.errors, StartsWith("zt-export: "));
      EXPECT_THAT(result.errors, HasSubstr(c.message));
      EXPECT_THAT(result.errors, HasSubstr("; nothing was exported"));
    }
  }
}

// Every call that is not a read fails the test: only these are made.
class ReadOnlyWatch : public FileSystem {
 public:
  explicit ReadOnlyWatch(FileSystem& fs) : fs_(fs) {}
  Caller caller() override { return fs_.caller(); }
  FileInfo directory_info() override { return fs_.directory_info(); }
  std::string user_name(unsigned id) override { return fs_.user_name(id); }
  std::vector<std::string> list() override { return fs_.list(); }
  std::optional<FileInfo> stat(const std::string& name) override {
    return fs_.stat(name);
  }
  Handle open(const std::string& name, OpenMode mode) override {
    EXPECT_TRUE(mode == OpenMode::kReadOnly ||
                mode == OpenMode::kReadOnlyNoFollow)
        << name;
    return fs_.open(name, mode);
  }
  std::size_t read_at(Handle h, std::uint64_t offset, char* data,
                      std::size_t size) override {
    return fs_.read_at(h, offset, data, size);
  }
  std::uint64_t size(Handle h) override { return fs_.size(h); }
  FileInfo info(Handle h) override { return fs_.info(h); }
  OtherOpens open_elsewhere(Handle h) override { return fs_.open_elsewhere(h); }
  void close(Handle h) override { fs_.close(h); }
  void write_at(Handle, std::uint64_t, const char*, std::size_t) override {
    ADD_FAILURE() << "write";
  }
  void set_mode(Handle, unsigned) override { ADD_FAILURE() << "set_mode"; }
  void sync(Handle) override { ADD_FAILURE() << "sync"; }
  FileInfo set_owner(Handle, unsigned, unsigned) override {
    ADD_FAILURE() << "set_owner";
    return {};
  }
  bool same_file(const std::string& name, Handle h) override {
    return fs_.same_file(name, h);
  }
  void remove_if_interrupted(const std::string& name, bool) override {
    ADD_FAILURE() << "remove_if_interrupted " << name;
  }
  void remove(const std::string& name) override {
    ADD_FAILURE() << "remove " << name;
  }
  void rename(const std::string& from, const std::string&) override {
    ADD_FAILURE() << "rename " << from;
  }
  void replace(const std::string& from, const std::string&,
               const std::string&) override {
    ADD_FAILURE() << "replace " << from;
  }
  void sync_directory() override { ADD_FAILURE() << "sync_directory"; }
  DirectoryAccess directory_access() override { return fs_.directory_access(); }
  std::string write_protection_hint(const std::string& name) override {
    return fs_.write_protection_hint(name);
  }
  LockAttempt lock_directory(const LockFileMode&) override {
    ADD_FAILURE() << "lock_directory";
    return LockAttempt::kBusy;
  }
  void unlock_directory() override { ADD_FAILURE() << "unlock_directory"; }
  LockState directory_locked() override { return fs_.directory_locked(); }

 private:
  // Not owned: the wrapped file system must outlive the watch.
  FileSystem& fs_;
};

// What a zt-sort whose renames were cut short leaves: the journal, and the
// temporaries named in it, after the first `renamed` renames.
MemoryFileSystem cut_short_sort(int renamed) {
  MemoryFileSystem fs;
  std::string reviews, indexes;
  for (int r = 1; r <= 3; ++r) {
    reviews += review({"KEY" + std::to_string(r), "Title"});
    indexes += index_record("F", "5", "K");
  }
  fs.put("REVIEW.ZTF", reviews);
  fs.put("INDEX.ZTF", indexes);
  fs.put("TITLE.ZTF", "KEY3    KEY2    KEY1    ");
  // The copy is sorted to its end first, only to learn from its log where the renames come. The
  // real run starts from the same files and so makes the same calls up to the crash.
  MemoryFileSystem clean = fs;
  ScreenModel screen;
  run_program(clean, screen, [](Runtime& rt) { return run_sort(rt); });
  long call = 0;
  int seen = 0;
  for (std::size_t i = 0; i < clean.log().size(); ++i) {
    // The count goes up only on rename entries, because the right side of && is skipped for
    // others. With renamed = 1 the loop stops at the second rename, so exactly one has been made
    // before the crash.
    if (clean.log()[i].rfind("rename ", 0) == 0 && seen++ == renamed) {
      // Log entries are indexed from 0 but calls are counted from 1, hence the one added.
      call = static_cast<long>(i) + 1;
      break;
    }
  }
  fs.crash_at(call);
  run_program(fs, screen, [](Runtime& rt) { return run_sort(rt); });
  // A crash can leave the directory in more than one state. The first of them is taken and made
  // into a file system on which a new program can run.
  return MemoryFileSystem::restored(fs.crash_states().front());
}

// Halfway through a replacement, a review would come out beside another
// review's title: nothing is read until the next run has finished it.
TEST(ExportRefusals, NothingIsReadWhileAReplacementWaitsToBeFinished) {
  for (int renamed : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(renamed) + " renamed");
    MemoryFileSystem fs = cut_short_sort(renamed);
    // Without the journal the export would have no replacement to notice, and the refusal below
    // would be tested on nothing.
    ASSERT_TRUE(fs.exists("ZT-REPL.JNL"));
    ExportRun result = run(fs);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors,
              "zt-export: a replacement cut short is waiting to be finished: "
              "run zt-sort or zt-fix, which finish it first; nothing was "
              "exported\n");
  }
  // A torn journal left the data files as they were.
  MemoryFileSystem fs = cut_short_sort(0);
  fs.put("ZT-REPL.JNL", "");
  // The emptied journal does not hold up the export, where the whole one did.
  EXPECT_EQ(run(fs).status, kExitDone);
}

TEST(ExportRefusals, ADirectoryARunIsAtWorkOnIsNotRead) {
  MemoryFileSystem fs;
  put_database(fs, 2);
  // Stands for another program holding the directory's lock while the export looks at it.
  fs.set_locked_elsewhere(true);
  ExportRun result = run(fs);
  EXPECT_EQ(result.status, kExitFailed);
  EXPECT_THAT(result.output, IsEmpty());
  EXPECT_THAT(result.errors, HasSubstr("at work on this directory"));
  EXPECT_FALSE(fs.locked()) << "looked at, never taken";
}

// Output that lets something happen to the directory as the export opens
// it, after the data files were looked at and before they are read.
class OutputThatMeanwhile : public MemoryOutput {
 public:
  explicit OutputThatMeanwhile(std::function<void()> meanwhile)
      : meanwhile_(std::move(meanwhile)) {}
  void write(std::string_view bytes) override {
    if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    MemoryOutput::write(bytes);
  }

 private:
  std::function<void()> meanwhile_;
};

// Where no lock can be told, a run at work shows only in what it does to
// the files: an export during which one was replaced, written or created is
// refused before its output is finished.
TEST(ExportRefusals,
     ADataFileReplacedWhileReadIsRefusedWhereLocksCannotBeTold) {
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> meanwhile;
    bool refused;
  };
  const Case kCases[] = {
      {"nothing happens", [](MemoryFileSystem&) {}, false},
      {"another file under its name",
       [](MemoryFileSystem& fs) {
         fs.put("TITLE.ZTF", padded("KEY1", 8) + padded("KEY2", 8));
       },
       true},
      {"written in place",
       [](MemoryFileSystem& fs) { fs.write_elsewhere("INDEX.ZTF", 0, "G"); },
       true},
      {"a missing one created",
       [](MemoryFileSystem& fs) { fs.put("LATEST.ZTF", ""); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    put_database(fs, 2);
    fs.set_lock_unknown(true);
    OutputThatMeanwhile out([&] { c.meanwhile(fs); });
    ScreenModel screen;
    ProgramRun result = run_program(fs, screen, [&](Runtime& rt) {
      return run_export(rt, ExportFormat::kJsonLines, out);
    });
    EXPECT_EQ(result.status, c.refused ? kExitFailed : kExitDone);
    EXPECT_EQ(out.finished(), !c.refused);
    EXPECT_EQ(out.abandoned(), c.refused);
    if (c.refused) {
      EXPECT_THAT(result.errors,
                  HasSubstr("was replaced or changed while zt-export read it"));
    } else {
      EXPECT_THAT(result.errors, IsEmpty());
    }
  }
}

TEST(ExportReadOnly, OnlyReadsAreMadeAndEveryFileIsClosed) {
  // One state is exported in full, one has a single file under a mixed-case name, and the last is
  // refused for its 3.00 lengths, so the rule is tried on success and on refusal alike.
  const std::vector<void (*)(MemoryFileSystem&)> kStates = {
      [](MemoryFileSystem& fs) {
        put_database(fs, 5);
        fs.put("latest.ztf", latest_entry(2));
      },
      [](MemoryFileSystem& fs) { fs.put("Review.Ztf", review({"A"})); },
      [](MemoryFileSystem& fs) {
        fs.put("REVIEW.ZTF", std::string(1186, 'r'));
        fs.put("INDEX.ZTF", std::string(10, 'i'));
      },
  };
  for (std::size_t s = 0; s < kStates.size(); ++s) {
    SCOPED_TRACE(s);
    MemoryFileSystem fs;
    kStates[s](fs);
    auto before = fs.snapshot();
    for (ExportFormat format : {ExportFormat::kJsonLines, ExportFormat::kCsv}) {
      ReadOnlyWatch watch(fs);
      ScriptedKeyboard keyboard(std::vector<std::string>{});
      ScreenModel screen;
      std::ostringstream errors;
      // The runtime is put together by hand here so that the watch stands between the export and
      // the files.
      Runtime rt(watch, screen, keyboard, errors);
      MemoryOutput out;
      // The status is not looked at, since one of the states is meant to be refused.
      run_export(rt, format, out);
      EXPECT_TRUE(fs.snapshot() == before);
      EXPECT_EQ(fs.open_handles(), 0);
      EXPECT_EQ(screen.prints(), 0);
    }
  }
}

TEST(ExportFailures, AFailureToReadAnywhereIsStatusTwoAndAbandonsTheOutput) {
  // Each round starts from a fresh database and makes the next file system call fail: the first,
  // then the second, and so on through the whole run.
  for (long call = 1;; ++call) {
    SCOPED_TRACE(call);
    MemoryFileSystem fs;
    put_database(fs, 3);
    fs.put("LATEST.ZTF", latest_entry(1));
    fs.fail_call(call, EIO);
    ExportRun result = run(fs);
    // The export ended before reaching the call that was to fail, so every call it makes has had
    // its turn; this run is an ordinary one and must succeed.
    if (!fs.fault_fired()) {
      EXPECT_EQ(result.status, kExitDone);
      // Guards against a loop that ends too early to mean anything: at least eight calls must have
      // failed before this round.
      EXPECT_GT(call, 8);
      break;
    }
    // A read error has a status of its own, apart from the kExitFailed of a database that is
    // refused.
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_THAT(result.errors,
                StartsWith("zt-export: cannot read the database: "));
    EXPECT_THAT(result.errors, HasSubstr("Input/output error"));
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

TEST(ExportFailures, AFailureToWriteIsStatusTwoWhereverItComes) {
  MemoryFileSystem fs;
  put_database(fs, 600);  // a few pieces of output
  // An undisturbed run gives the full length, from which the points of failure below are taken.
  std::size_t whole = run(fs).output.size();
  ASSERT_GT(whole, 600u * 1187);
  // The output fails at once, early on, halfway, and after the last byte. In the last case every
  // write succeeds and the error comes from closing, which must count as a failure just the same.
  for (std::size_t after :
       {std::size_t{0}, std::size_t{1000}, whole / 2, whole}) {
    SCOPED_TRACE(after);
    ScreenModel screen;
    MemoryOutput out;
    out.fail_after(after, ENOSPC);
    ProgramRun result = run_program(fs, screen, [&](Runtime& rt) {
      return run_export(rt, ExportFormat::kJsonLines, out);
    });
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_EQ(result.errors,
              "zt-export: cannot write the output: " +
                  std::string(after == whole ? "close" : "write") +
                  " memory output: No space left on device\n");
    EXPECT_TRUE(out.abandoned());
    EXPECT_FALSE(out.finished());
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

TEST(ExportStreaming, OutputGoesOutInPiecesOfBoundedSize) {
  MemoryFileSystem fs;
  put_database(fs, 2000);
  ScreenModel screen;

  // Notes the size of the largest single write and passes the bytes on, so the base class still
  // does its own counting of writes.
  class Pieces : public MemoryOutput {
   public:
    void write(std::string_view bytes) override {
      largest = std::max(largest, bytes.size());
      MemoryOutput::write(bytes);
    }
    std::size_t largest = 0;
  } out;
  run_program(fs, screen, [&](Runtime& rt) {
    return run_export(rt, ExportFormat::kJsonLines, out);
  });
  // The records alone come to 2000 * 1187 = 2,374,000 bytes, far above the limit of 307,200 for
  // one piece. An export that gathered everything before writing would fail both checks.
  EXPECT_GT(out.writes(), 8);
  EXPECT_LT(out.largest, 300u * 1024);
}

// Far more reviews than one piece of output holds, in both formats: every
// review comes out once, in record order, with CSV's header once before the
// first.
TEST(ExportStreaming, EveryReviewComesOutOnceInRecordOrder) {
  constexpr int kReviews = 2000;
  MemoryFileSystem fs;
  put_database(fs, kReviews);
  const struct {
    ExportFormat format;
    const char* line_end;
    const char* header;  // how the line before the first review's begins
    const char* record;  // how a review's line begins, before its number
  } cases[] = {
      {ExportFormat::kJsonLines, "\n", nullptr, "{\"record\":"},
      {ExportFormat::kCsv, "\r\n", "\xef\xbb\xbfrecord,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_end);
    ExportRun result = run(fs, c.format);
    ASSERT_EQ(result.status, kExitDone) << result.errors;
    std::vector<std::string> lines = split(result.output, c.line_end);
    // The place of review 1 among the lines: 0 in JSON, 1 in CSV, where the header comes before
    // it.
    const std::size_t first = c.header != nullptr ? 1 : 0;
    // The exact count rules out a second header or a review written twice; the loop below then
    // checks the order.
    ASSERT_EQ(lines.size(), first + kReviews);
    if (c.header != nullptr) {
      EXPECT_THAT(lines[0], StartsWith(c.header));
    }
    for (int r = 1; r <= kReviews; ++r) {
      // The comma after the number matters: without it, review 1 would also match a line that
      // begins with 10 or 1000.
      ASSERT_THAT(lines[first + r - 1],
                  StartsWith(c.record + std::to_string(r) + ","))
          << "line " << first + r;
    }
  }
}

}  // namespace
}  // namespace zt
