// zt-fix through the in-memory directory, the screen model and scripted
// keys: the screens, the confirmation, the conversion byte for byte, the
// layout refusals, self-deletion, and a failure at every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/records.h"
#include "fix/fix_program.h"

namespace zt {
namespace {

// An old record whose every byte depends on the record and the offset, so
// that a shift, a lost byte or a wrong record shows in any field.  Every byte
// value occurs, NUL and spaces included.
std::string old_record(int number, int length) {
  std::string bytes(length, '\0');
  for (int k = 0; k < length; ++k)
    bytes[k] = static_cast<char>((number * 37 + k * 11) % 256);
  return bytes;
}

// The converted record: the one-byte field at `offset` is widened by a space
// after its byte; everything else is the old bytes in their old order.
std::string widened(std::string old, int offset) {
  return old.insert(offset + 1, 1, ' ');
}

constexpr int kField7Offset = 51;      // review field 7
constexpr int kIndexField2Offset = 1;  // index field 2

std::string old_reviews(int count, int first = 1) {
  std::string data;
  for (int n = first; n < first + count; ++n)
    data += old_record(n, kOldReviewLength);
  return data;
}
std::string old_indexes(int count) {
  std::string data;
  for (int n = 1; n <= count; ++n) data += old_record(n + 100, kOldIndexLength);
  return data;
}
std::string new_reviews(int count) {
  std::string data;
  for (int n = 1; n <= count; ++n)
    data += widened(old_record(n, kOldReviewLength), kField7Offset);
  return data;
}
std::string new_indexes(int count) {
  std::string data;
  for (int n = 1; n <= count; ++n)
    data += widened(old_record(n + 100, kOldIndexLength), kIndexField2Offset);
  return data;
}

// Compares file contents, naming the first byte that differs instead of
// printing megabytes of binary.
testing::AssertionResult same_bytes(const std::string& actual,
                                    const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at])
    ++at;
  return testing::AssertionFailure()
         << actual.size() << " bytes, expected " << expected.size()
         << "; first difference at offset " << at;
}

// Every entry with its bytes, mode and kind, to compare whole directories.
using DirectoryState =
    std::map<std::string, std::tuple<std::string, unsigned, bool>>;
DirectoryState state_of(const MemoryFileSystem& fs) {
  DirectoryState state;
  for (const auto& [name, entry] : fs.snapshot())
    state[name] = {entry.data, entry.mode, entry.directory};
  return state;
}

const std::string kTitles = "TITLE  1TITLE  2TITLE  3";
const std::string kLatest(kLatestLength * 2, 'L');

// Whether the calls of `log` (MemoryFileSystem::log) from `from` on only
// read: nothing written, renamed, deleted, synced or locked.
bool only_reads(const std::vector<std::string>& log, std::size_t from = 0) {
  static const std::vector<std::string> kChanges = {
      "write ",   "rename ", "delete ", "sync ",
      "syncdir ", "chmod ",  "chown ",  "lock "};
  return std::none_of(log.begin() + static_cast<long>(from), log.end(),
                      [](const std::string& call) {
                        return std::any_of(kChanges.begin(), kChanges.end(),
                                           [&](const std::string& c) {
                                             return call.rfind(c, 0) == 0;
                                           });
                      });
}

const std::vector<std::string> kIntroduction = {
    "Vendrake Fix",
    "This will converet 3.00 and under data to 4.00",
    "This program need be run only one time, self deleting",
    "Press <Y>es to continue or <ANY OTHER> key to abort",
};

class FixTest : public ::testing::Test {
 protected:
  // A 3.00 database of three reviews.
  void SetUp() override {
    fs = MemoryFileSystem();
    fs.put("REVIEW.ZTF", old_reviews(3), 0640);
    fs.put("INDEX.ZTF", old_indexes(3));
    fs.put("TITLE.ZTF", kTitles);
    fs.put("LATEST.ZTF", kLatest);
  }

  int run(std::vector<std::string> keys, FixOptions options = {}) {
    return run_on(screen, std::move(keys), std::move(options));
  }
  int run_on(Console& console, std::vector<std::string> keys,
             FixOptions options = {}) {
    ScriptedKeyboard keyboard(std::move(keys));
    Runtime rt(fs, console, keyboard, errors);
    int status = run_fix(rt, options);
    waits = keyboard.waits();
    return status;
  }

  // The whole screen: each text at its row and column, every other cell
  // blank.
  void expect_introduction() const {
    const std::map<int, std::pair<int, std::string>> placed = {
        {8, {31, kIntroduction[0]}},
        {10, {16, kIntroduction[1]}},
        {12, {16, kIntroduction[2]}},
        {14, {16, kIntroduction[3]}},
    };
    for (int row = 1; row <= Console::kRows; ++row) {
      std::string expected(Console::kColumns, ' ');
      if (auto it = placed.find(row); it != placed.end())
        expected.replace(it->second.first - 1, it->second.second.size(),
                         it->second.second);
      EXPECT_EQ(screen.row(row), expected) << "row " << row;
    }
  }

  void expect_failure_screen(int code, int block) const {
    EXPECT_EQ(screen.row(1), std::string(80, ' '));
    EXPECT_EQ(screen.row(2).substr(0, 40),
              ("Error" + number_text(code) + " has occured in line" +
               number_text(block) + " ")
                  .append(40, ' ')
                  .substr(0, 40));
    EXPECT_EQ(screen.row(3), std::string(80, ' '));
    EXPECT_EQ(screen.at(4, 1, 30), "Press any key to exit program ");
    EXPECT_EQ(screen.tones(),
              (std::vector<std::pair<int, int>>{{100, 5}, {50, 10}}));
  }

  MemoryFileSystem fs;
  ScreenModel screen;
  std::ostringstream errors;
  int waits = 0;
};

// ------------------------------------------------------------ confirmation

TEST_F(FixTest, AnyKeyButYRefusesAtOnceTouchingNothing) {
  const std::string kRefusals[] = {
      "n",
      "N",
      " ",
      "\r",
      "q",
      "\x1b",                    // Esc alone
      std::string("\0\x3f", 2),  // F5, a key without a character code
      std::string("\0\x15", 2),  // Alt-Y: a two-character code with 'y' in it
      "",                        // end of input
  };
  fs.put("zt-fix", "program");
  DirectoryState before = state_of(fs);
  for (const std::string& key : kRefusals) {
    SCOPED_TRACE(testing::PrintToString(key));
    screen = ScreenModel();
    const std::size_t calls = fs.log().size();
    errors.str("");
    EXPECT_EQ(run({key, "y"}, {"zt-fix"}), kExitRefused);
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(only_reads(fs.log(), calls)) << "looked at, never touched";
    EXPECT_FALSE(fs.locked());
    EXPECT_EQ(state_of(fs), before);
    EXPECT_EQ(errors.str(),
              "zt-fix: the prompt was not answered Y; nothing converted\n");
    // The screen is left as it was: the introduction, cleared once.
    EXPECT_EQ(screen.clears(), 1);
    expect_introduction();
    EXPECT_EQ(screen.printed(), kIntroduction);
    EXPECT_TRUE(screen.tones().empty());
  }
}

// ---------------------------------------------------------------- conversion

TEST_F(FixTest, ConvertsFieldByFieldWideningReviewField7AndIndexField2) {
  for (const std::string key : {"y", "Y"}) {
    SCOPED_TRACE(key);
    SetUp();
    screen = ScreenModel();
    errors.str("");
    EXPECT_EQ(run({key}), kExitDone);
    EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3)));
    EXPECT_TRUE(same_bytes(fs.contents("INDEX.ZTF"), new_indexes(3)));
    EXPECT_EQ(fs.mode("REVIEW.ZTF"), 0640u) << "the data file keeps its mode";
    EXPECT_TRUE(same_bytes(fs.contents("TITLE.ZTF"), kTitles));
    EXPECT_TRUE(same_bytes(fs.contents("LATEST.ZTF"), kLatest));
    for (const std::string& entry : fs.log()) {
      EXPECT_EQ(entry.find("TITLE"), std::string::npos) << entry;
      EXPECT_EQ(entry.find("LATEST"), std::string::npos) << entry;
    }
    EXPECT_FALSE(fs.exists("ZTREVIEW.TMP"));
    EXPECT_FALSE(fs.exists("ZTINDEX.TMP"));
    EXPECT_EQ(fs.open_handles(), 0);
    // What was done is said below the screens, which stay as they were.
    EXPECT_EQ(errors.str(), "zt-fix: 3 reviews converted to the 4.00 layout\n");
    // The working screen stays, with the last record number on it.
    EXPECT_EQ(screen.clears(), 2);
    EXPECT_EQ(screen.at(8, 30, 20), "Working, please wait");
    EXPECT_EQ(screen.at(10, 38, 3), " 3 ");
  }
}

TEST_F(FixTest, RecordNumberOverwritesItselfEndingWithTheCount) {
  fs.put("REVIEW.ZTF", old_reviews(1234));
  fs.put("INDEX.ZTF", old_indexes(1234));
  ASSERT_EQ(run({"y"}), kExitDone);
  EXPECT_EQ(screen.at(10, 38, 6), " 1234 ");
  EXPECT_EQ(screen.row(10).substr(0, 37), std::string(37, ' '));
  EXPECT_EQ(screen.row(11), std::string(80, ' '));
  // Never more than one update a record, and the first record shows at once.
  EXPECT_LE(screen.prints(), 5 + 1234);
  ASSERT_GT(screen.printed().size(), 5u);
  EXPECT_EQ(screen.printed()[5], " 1 ");
}

TEST_F(FixTest, NoRecordNumbersWhenTheOutputIsNoTerminal) {
  screen.set_terminal(false);
  ASSERT_EQ(run({"y"}), kExitDone);
  std::vector<std::string> expected = kIntroduction;
  expected.push_back("Working, please wait");
  EXPECT_EQ(screen.printed(), expected);
  EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3)));
}

TEST_F(FixTest, ShortIndexIsReadAtTheReviewsNumbersPastItsEnd) {
  fs.put("INDEX.ZTF", old_indexes(1));
  ASSERT_EQ(run({"y"}), kExitDone);
  EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3)));
  // Past its end the old index reads as NUL bytes; the widened field takes
  // that NUL and a space.
  const std::string past_end = std::string("\0\0 ", 3) + std::string(8, '\0');
  EXPECT_TRUE(same_bytes(fs.contents("INDEX.ZTF"),
                         new_indexes(1) + past_end + past_end));
}

// A directory with none of the four data files is most likely the wrong
// one; a missing or empty review file beside the others leaves nothing to
// convert.  None writes a file, nor deletes the program, nor asks.
TEST_F(FixTest, NoDatabaseIsRefusedAndNoReviewLeftAsItIs) {
  struct Case {
    const char* name;
    bool title_present;
    bool review_present;
    bool index_present;
    int status;
    const char* message;
  } cases[] = {
      {"none of the four", false, false, false, kExitFailed,
       "zt-fix: no database here: none of REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF "
       "and LATEST.ZTF is in this directory; nothing converted (give the "
       "database directory as the operand)\n"},
      {"review and index missing", true, false, false, kExitDone,
       "zt-fix: no REVIEW.ZTF here; nothing to convert\n"},
      {"review missing, index empty", true, false, true, kExitDone,
       "zt-fix: no REVIEW.ZTF here; nothing to convert\n"},
      {"both empty", true, true, true, kExitDone,
       "zt-fix: REVIEW.ZTF is empty; nothing to convert\n"},
      {"review empty, index missing", true, true, false, kExitDone,
       "zt-fix: REVIEW.ZTF is empty; nothing to convert\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs = MemoryFileSystem();
    if (c.title_present) fs.put("TITLE.ZTF", kTitles);
    fs.put("zt-fix", "program");
    if (c.review_present) fs.put("REVIEW.ZTF", "");
    if (c.index_present) fs.put("INDEX.ZTF", "");
    DirectoryState before = state_of(fs);
    screen = ScreenModel();
    errors.str("");
    EXPECT_EQ(run({"y"}, {"zt-fix"}), c.status);
    EXPECT_EQ(errors.str(), c.message);
    EXPECT_EQ(state_of(fs), before);
    EXPECT_EQ(fs.open_handles(), 0);
    EXPECT_EQ(waits, 0) << "nothing to ask about";
    EXPECT_EQ(screen.prints(), 0);
  }
}

TEST_F(FixTest, LowerCaseNamesAreConvertedUnderTheirOwnNames) {
  fs = MemoryFileSystem();
  fs.put("review.ztf", old_reviews(2));
  fs.put("Index.Ztf", old_indexes(2));
  fs.put("title.ztf", kTitles);
  ASSERT_EQ(run({"y"}), kExitDone);
  std::map<std::string, MemoryFileSystem::Entry> entries = fs.snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(same_bytes(fs.contents("review.ztf"), new_reviews(2)));
  EXPECT_TRUE(same_bytes(fs.contents("Index.Ztf"), new_indexes(2)));
  EXPECT_TRUE(same_bytes(fs.contents("title.ztf"), kTitles));
}

TEST_F(FixTest, RecordCountIsSixteenBit) {
  // 32767 records convert; one more is an overflow that changes nothing.
  fs.put("REVIEW.ZTF", std::string(std::size_t{32767} * kOldReviewLength, 'r'));
  fs.put("INDEX.ZTF", "");
  ASSERT_EQ(run({"y"}), kExitDone);
  EXPECT_EQ(fs.contents("REVIEW.ZTF").size(),
            std::size_t{32767} * kReviewLength);

  SetUp();
  screen = ScreenModel();
  fs.put("REVIEW.ZTF", std::string(std::size_t{32768} * kOldReviewLength, 'r'));
  DirectoryState before = state_of(fs);
  EXPECT_EQ(run({"y"}), kExitFailed);
  expect_failure_screen(kOverflow, 1);
  EXPECT_EQ(screen.row(2).substr(0, 31), "Error 6 has occured in line 1  ");
  EXPECT_EQ(state_of(fs), before);
}

// ------------------------------------------------- already in 4.00 layout

TEST_F(FixTest, DataAlreadyInTheNewLayoutIsLeftAlone) {
  struct Case {
    const char* name;
    std::string review;
    std::string index;
    bool index_temp;  // an earlier run's converted index beside them
    const char* message;
  } cases[] = {
      {"both converted", new_reviews(3), new_indexes(3), false,
       "zt-fix: REVIEW.ZTF and INDEX.ZTF are already in the 4.00 layout; "
       "nothing converted\n"},
      {"review converted by a DOS run that failed before the index",
       new_reviews(3), old_indexes(3), true,
       "zt-fix: INDEX.TMP was not left by zt-sort or zt-fix: it may hold the "
       "index of a sort or conversion the DOS ZT-SORT or ZT-FIX did not "
       "finish; compare it with INDEX.ZTF, then rename or delete it; nothing "
       "was changed (--delete-temporaries deletes it knowingly)\n"},
      {"review converted, index shorter", new_reviews(3), new_indexes(2), false,
       "zt-fix: REVIEW.ZTF is already in the 4.00 layout; nothing converted "
       "(zt-check shows what the files hold)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs = MemoryFileSystem();
    fs.put("REVIEW.ZTF", c.review);
    fs.put("INDEX.ZTF", c.index);
    if (c.index_temp) fs.put("INDEX.TMP", new_indexes(3));
    fs.put("zt-fix", "program");
    DirectoryState before = state_of(fs);
    screen = ScreenModel();
    errors.str("");
    EXPECT_EQ(run({"y"}, {"zt-fix"}), kExitFailed);
    EXPECT_EQ(errors.str(), c.message);
    EXPECT_EQ(state_of(fs), before);
    EXPECT_EQ(fs.open_handles(), 0);
    // Refused before the introduction asks: no screen, no key.
    EXPECT_EQ(screen.prints(), 0);
    EXPECT_EQ(waits, 0);
  }
}

TEST_F(FixTest, ReviewLengthFittingBothLayoutsIsJudgedWithTheIndex) {
  // 1187 old records are also 1186 new ones; the index says which they are.
  fs.put("REVIEW.ZTF", old_reviews(1187));
  fs.put("INDEX.ZTF", old_indexes(1187));
  ASSERT_EQ(run({"y"}), kExitDone);
  EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(1187)));
  EXPECT_TRUE(same_bytes(fs.contents("INDEX.ZTF"), new_indexes(1187)));
}

// ------------------------------------------------------------ self-deletion

TEST_F(FixTest, DeletesItsOwnProgramFileOnlyWhenItLiesHere) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::string own_file;
    std::vector<std::string> left;  // of the present ones
  } cases[] = {
      {"a copy beside the data", {"zt-fix"}, "zt-fix", {}},
      {"started from elsewhere", {"zt-fix"}, "", {"zt-fix"}},
      {"gone already", {}, "zt-fix", {}},
      {"a look-alike under another case stays",
       {"zt-fix", "ZT-FIX"},
       "zt-fix",
       {"ZT-FIX"}},
      {"no pattern matching", {"zt-f?x", "zt-fix"}, "zt-f?x", {"zt-fix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const std::string& name : c.present) fs.put(name, "program");
    errors.str("");
    EXPECT_EQ(run({"y"}, {c.own_file}), kExitDone);
    EXPECT_EQ(
        errors.str(),
        "zt-fix: 3 reviews converted to the 4.00 layout" +
            (c.own_file.empty() || c.left.size() == c.present.size()
                 ? std::string()
                 : "; " + c.own_file + " deleted, as it is run only once") +
            "\n");
    EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3)));
    for (const std::string& name : c.present) {
      bool kept = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
      EXPECT_EQ(fs.exists(name), kept) << name;
    }
  }
}

// ------------------------------------------------------------ failures

// A failure at any call leaves the data files as they were, or both
// converted, or (a failure after the commit point that the one try to finish
// could not mend) a journal with which the next run finishes the
// conversion.  Each call is failed in turn, once and from then on, until a
// run fails no call.
TEST_F(FixTest, FailureAtEveryCallLeavesOldDataOrWhatIsReplacedComplete) {
  FixOptions options{"zt-fix"};
  // The calls after the key; those of the look before it are failed below.
  options.look_first = false;
  auto fresh = [&] {
    SetUp();
    fs.put("zt-fix", "program");
    screen = ScreenModel();
    errors.str("");
  };
  fresh();
  ASSERT_EQ(run({"y"}, options), kExitDone);
  const std::vector<std::string> clean = fs.log();
  auto position = [&](const std::string& call) {
    auto it = std::find(clean.begin(), clean.end(), call);
    EXPECT_NE(it, clean.end()) << call;
    return static_cast<long>(it - clean.begin()) + 1;
  };
  const long review_renamed = position("rename ZTREVIEW.TMP REVIEW.ZTF");

  for (bool from_then_on : {false, true}) {
    std::map<std::string, int> outcomes;
    long call = 1;
    for (;; ++call) {
      SCOPED_TRACE(testing::Message()
                   << "call " << call << " ("
                   << (call <= static_cast<long>(clean.size()) ? clean[call - 1]
                                                               : "none")
                   << (from_then_on ? ") on" : ") once"));
      fresh();
      fs.fail_call(call, EIO, from_then_on);
      int status = run({"y", "key"}, options);
      if (!fs.fault_fired()) {
        EXPECT_EQ(status, kExitDone);
        break;
      }
      EXPECT_EQ(status, kExitFailed);
      EXPECT_EQ(waits, 2) << "the failure screen waits for its key";
      expect_failure_screen(kDeviceIoError, 1);
      EXPECT_NE(errors.str().find("zt-fix: Error 57 in line 1: "),
                std::string::npos)
          << errors.str();
      EXPECT_EQ(fs.open_handles(), 0);
      EXPECT_TRUE(same_bytes(fs.contents("TITLE.ZTF"), kTitles));
      EXPECT_TRUE(same_bytes(fs.contents("LATEST.ZTF"), kLatest));

      // A failure after the commit point leaves the journal, and the next
      // run finishes the replacement before it finds 4.00 data.  (A journal
      // that a failing directory could not take back is settled by the
      // next run too.)
      const bool committed =
          errors.str().find("the next run of zt-fix finishes") !=
          std::string::npos;
      if (committed) {
        EXPECT_GT(call, position("syncdir ."));
      }
      if (fs.exists("ZT-REPL.JNL")) {
        EXPECT_TRUE(committed || from_then_on);
        fs.clear_fault();
        errors.str("");
        run({"y", "key"}, options);
        EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
        EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3)));
      }
      const bool converted =
          same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3));
      // A first rename that fails alone is undone at once.
      EXPECT_TRUE(converted || call < review_renamed ||
                  (call == review_renamed && !from_then_on));
      if (call == review_renamed && !from_then_on) {
        EXPECT_FALSE(converted);
        EXPECT_NE(errors.str().find("the replacement was undone, nothing "
                                    "was changed"),
                  std::string::npos)
            << errors.str();
        EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
      }
      EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"),
                             converted ? new_reviews(3) : old_reviews(3)));
      EXPECT_TRUE(same_bytes(fs.contents("INDEX.ZTF"),
                             converted ? new_indexes(3) : old_indexes(3)));
      EXPECT_EQ(fs.mode("REVIEW.ZTF"), 0640u);
      // A run that failed before the commit point took its temporaries away.
      EXPECT_FALSE(!converted && !from_then_on &&
                   (fs.exists("ZTREVIEW.TMP") || fs.exists("ZTINDEX.TMP")) &&
                   call > position("open ZTREVIEW.TMP"));
      outcomes[committed   ? "finished by the next run"
               : converted ? "both converted"
                           : "both old"]++;
    }
    EXPECT_EQ(call, static_cast<long>(clean.size()) + 1);
    // Every outcome occurs: the walk reached the replacements and beyond.
    // A single failure after the commit point is always mended at once,
    // forward or, at the first rename, back.
    EXPECT_EQ(outcomes.size(), from_then_on ? 3u : 2u);
    std::ostringstream summary;
    for (const auto& [outcome, count] : outcomes)
      summary << " " << outcome << ": " << count << ";";
    RecordProperty(from_then_on ? "from_then_on" : "once", summary.str());
  }
}

TEST_F(FixTest, FilesInTheWayFailInBlock1LeavingTheDataAsItWas) {
  struct Case {
    const char* name;
    const char* directory;  // the entry made a directory
    const char* extra;      // an entry that differs from a name only by case
  } cases[] = {
      {"INDEX.ZTF is a directory", "INDEX.ZTF", nullptr},
      {"two review files differing by case", nullptr, "review.ztf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.directory) fs.make_directory(c.directory);
    if (c.extra) fs.put(c.extra, "other");
    DirectoryState before = state_of(fs);
    screen = ScreenModel();
    EXPECT_EQ(run({"y"}), kExitFailed);
    expect_failure_screen(kPathFileAccessError, 1);
    EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"),
                           std::get<0>(before.at("REVIEW.ZTF"))));
    EXPECT_TRUE(same_bytes(fs.contents("INDEX.ZTF"),
                           std::get<0>(before.at("INDEX.ZTF"))));
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

// The look before the prompt only reads, and what fails there is the
// conversion's to meet again after the key: a call of the look failed,
// once or from then on, never makes a refusal of it, and the data ends old
// or converted as after any failure.
TEST_F(FixTest, AFailureWhileItLooksBeforeThePromptIsNoRefusal) {
  FixOptions straight{"zt-fix"};
  straight.look_first = false;
  run({"y"}, straight);
  const std::size_t without_look = fs.log().size();
  SetUp();
  run({"y"}, {"zt-fix"});
  const long look_calls = static_cast<long>(fs.log().size() - without_look);
  ASSERT_GT(look_calls, 0);
  for (bool from_then_on : {false, true}) {
    for (long call = 1; call <= look_calls; ++call) {
      SCOPED_TRACE(testing::Message()
                   << "call " << call << (from_then_on ? " on" : " once"));
      SetUp();
      screen = ScreenModel();
      errors.str("");
      fs.fail_call(call, EIO, from_then_on);
      const int status = run({"y", "key"}, {"zt-fix"});
      EXPECT_TRUE(fs.fault_fired());
      EXPECT_EQ(errors.str().find("nothing converted"), std::string::npos)
          << errors.str();
      if (status == kExitDone) {
        EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), new_reviews(3)));
        continue;
      }
      EXPECT_EQ(status, kExitFailed);
      expect_failure_screen(kDeviceIoError, 1);
      EXPECT_TRUE(same_bytes(fs.contents("REVIEW.ZTF"), old_reviews(3)));
      EXPECT_EQ(fs.open_handles(), 0);
    }
  }
}

// A console that fails, as a closed or hung-up terminal could.
class FailingConsole : public ScreenModel {
 public:
  explicit FailingConsole(int failures) : failures_(failures) {}
  void clear_screen() override {
    if (failures_ > 0) {
      --failures_;
      throw Failure(kDeviceIoError, "console: Input/output error");
    }
    ScreenModel::clear_screen();
  }

 private:
  int failures_;
};

TEST_F(FixTest, FailureInTheUnnumberedStartReportsBlock0) {
  FailingConsole console(1);
  DirectoryState before = state_of(fs);
  EXPECT_EQ(run_on(console, {"y"}), kExitFailed);
  screen = console;
  expect_failure_screen(kDeviceIoError, 0);
  EXPECT_EQ(waits, 1) << "only the failure screen's key";
  EXPECT_TRUE(only_reads(fs.log())) << "only the look before the screen";
  EXPECT_EQ(state_of(fs), before);
}

TEST_F(FixTest, FailureOnTheFailureScreenIsReportedOnStandardError) {
  FailingConsole console(2);
  DirectoryState before = state_of(fs);
  EXPECT_EQ(run_on(console, {"y"}), kExitFailed);
  EXPECT_EQ(errors.str(),
            "zt-fix: Error 57 in line 0: console: Input/output error; then "
            "Error 57 in line 1000: console: Input/output error\n");
  EXPECT_EQ(state_of(fs), before);
}

}  // namespace
}  // namespace zt
