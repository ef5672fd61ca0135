// The replacement of data files as one step: the checksum and the journal,
// commit under every failing call and every crash the in-memory directory
// can model, recovery of each state a crash or a hand can leave, owners,
// swapped temporaries and removal on an interrupt (on real files:
// posix_replacement_test.cc).
#include "common/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/memory_file_system.h"
#include "common/names.h"
#include "common/record_files.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using test_support::failure_code;

using Entries = MemoryFileSystem::Entries;

// ------------------------------------------------------------ checksum

TEST(Checksum, SameBytesInAnyPiecesSameValueAndAnyChangeShows) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 37);
  Checksum whole;
  whole.add(bytes);
  for (std::size_t cut : {0, 1, 7, 8, 9, 63, 99, 100}) {
    for (std::size_t cut2 = cut; cut2 <= bytes.size(); cut2 += 13) {
      Checksum pieces;
      pieces.add(bytes.substr(0, cut));
      pieces.add(bytes.substr(cut, cut2 - cut));
      pieces.add(bytes.substr(cut2));
      EXPECT_EQ(pieces.value(), whole.value()) << cut << " " << cut2;
    }
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] ^= 1;
    Checksum other;
    other.add(changed);
    EXPECT_NE(other.value(), whole.value()) << i;
  }
  // Trailing NUL bytes are no padding: a longer file is another file.
  Checksum longer;
  longer.add(bytes + '\0');
  EXPECT_NE(longer.value(), whole.value());
}

// A journal left by an earlier version is finished by this one: the values
// must never change, however the checksum is computed.
TEST(Checksum, ValuesStayWhatEarlierVersionsWroteInTheirJournals) {
  const struct {
    std::size_t length;  // of the bytes i * 37, i = 0, 1, ...
    std::uint64_t value;
  } kValues[] = {
      {0, 0xf7383360700e9ac2ull},  {1, 0x16fd79f165e5c876ull},
      {31, 0x595f167365254627ull}, {32, 0x80514f66aff68b0cull},
      {33, 0xca4529ead6090736ull}, {1000, 0x267e34537bd11ec2ull},
  };
  for (const auto& known : kValues) {
    std::string bytes;
    for (std::size_t i = 0; i < known.length; ++i)
      bytes += static_cast<char>(i * 37);
    Checksum sum;
    sum.add(bytes);
    EXPECT_EQ(sum.value(), known.value) << known.length << " bytes";
  }
}

// ------------------------------------------------------------ journal

const std::vector<JournalEntry> kJournal = {
    {"ZTREVIEW.TMP", "review.ztf", 2374, 0x0123456789abcdef, ""},
    {"INDEX.TMP", "INDEX.ZTF", 0, 0xfedcba9876543210, "ZT-REPL.7"}};

TEST(Journal, ReadsBackWholeAndATornOneNeverDoes) {
  const std::string text = journal_text(kJournal);
  EXPECT_EQ(parse_journal(text), kJournal);
  // Cut at every length, and every byte changed: never a journal.
  for (std::size_t length = 0; length < text.size(); ++length) {
    EXPECT_FALSE(parse_journal(text.substr(0, length))) << length;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = changed[i] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(parse_journal(changed)) << i;
  }
  EXPECT_FALSE(parse_journal(text + text));
}

TEST(Journal, NamesThatWouldSplitALineOrLeaveTheDirectoryAreRefused) {
  for (const char* bad : {"A B", "A\nB", "../X", "", "A/B"}) {
    EXPECT_EQ(failure_code([&] {
                journal_text({{bad, "X", 1, 1, ""}});
              }),
              75)
        << bad;
  }
}

// ------------------------------------------------------------ commit

// Two data files replaced in one step, from the temporaries' creation on.
struct TwoFiles {
  MemoryFileSystem fs;
  TwoFiles() {
    fs.put("REVIEW.ZTF", "old a", 0640);
    fs.put("index.ztf", "old b!", 0604);
  }
  std::vector<std::string> replace() {
    Replacement r(fs, "test");
    write(r, "ZTREVIEW.TMP", "REVIEW.ZTF", "new a, longer");
    write(r, "ZTINDEX.TMP", "INDEX.ZTF", "new b");
    return r.commit();
  }
  static void write(Replacement& r, FileSystem& fs, const std::string& temp,
                    const std::string& target, const std::string& data) {
    FileSystem::Handle h = fs.open(temp, OpenMode::kCreateTemporary);
    r.add(temp, target);
    r.adopt(temp, h);
    fs.write_at(h, 0, data.data(), data.size());
  }
  void write(Replacement& r, const std::string& temp, const std::string& target,
             const std::string& data) {
    write(r, fs, temp, target, data);
  }
};

const Entries kOld = TwoFiles().fs.snapshot();
const Entries kNew = [] {
  TwoFiles t;
  t.replace();
  return t.fs.snapshot();
}();

Recovery recover(MemoryFileSystem& fs) { return zt::recover(fs, "test"); }

// The number (from 1) of the first call `what` of a clean replacement.
long call_of(const std::string& what) {
  TwoFiles t;
  t.replace();
  const auto& log = t.fs.log();
  return std::find(log.begin(), log.end(), what) - log.begin() + 1;
}

// The data files as a crash or a failure may leave them: each whole.
std::string which(const Entries& entries) {
  auto data = [&](const char* name) {
    auto it = entries.find(name);
    return it == entries.end() ? std::string("<missing>") : it->second.data;
  };
  bool a_old = data("REVIEW.ZTF") == "old a",
       b_old = data("index.ztf") == "old b!";
  bool a_new = data("REVIEW.ZTF") == "new a, longer",
       b_new = data("index.ztf") == "new b";
  if (a_old && b_old) return "old";
  if (a_new && b_new) return "new";
  if (a_new && b_old) return "first replaced";
  return "scrambled: " + data("REVIEW.ZTF") + " / " + data("index.ztf");
}

bool has_temporaries_or_journal(const MemoryFileSystem& fs) {
  return fs.exists("ZTREVIEW.TMP") || fs.exists("ZTINDEX.TMP") ||
         fs.exists(std::string(kJournalFile));
}

TEST(Commit, ReplacesKeepingModeAndCaseAndLeavesNothingBehind) {
  TwoFiles t;
  EXPECT_TRUE(t.replace().empty());
  EXPECT_EQ(which(t.fs.snapshot()), "new");
  EXPECT_EQ(t.fs.mode("REVIEW.ZTF"), 0640u);
  EXPECT_EQ(t.fs.mode("index.ztf"), 0604u);
  EXPECT_FALSE(has_temporaries_or_journal(t.fs));
  EXPECT_EQ(t.fs.open_handles(), 0);
  EXPECT_TRUE(t.fs.removed_if_interrupted().empty());
  // The temporaries synced and closed, then the journal made, given the
  // review file's mode before it is written and synced, and the directory
  // synced, before the first rename.
  const auto& log = t.fs.log();
  auto at = [&](const std::string& call, std::size_t from = 0) {
    return std::find(log.begin() + from, log.end(), call) - log.begin();
  };
  EXPECT_LT(at("close ZTINDEX.TMP"), at("open ZT-REPL.JNL"));
  EXPECT_LT(at("chmod ZT-REPL.JNL"), at("sync ZT-REPL.JNL"));
  EXPECT_LT(at("sync ZTREVIEW.TMP"), at("write ZT-REPL.JNL"));
  EXPECT_LT(at("sync ZTINDEX.TMP"), at("write ZT-REPL.JNL"));
  EXPECT_LT(at("close ZTREVIEW.TMP"), at("write ZT-REPL.JNL"));
  EXPECT_LT(at("close ZTINDEX.TMP"), at("write ZT-REPL.JNL"));
  const std::size_t commit_point = at("syncdir .", at("sync ZT-REPL.JNL"));
  EXPECT_LT(commit_point, at("rename ZTREVIEW.TMP REVIEW.ZTF"));
  // The commit point, the renames, and the journal's deletion: nothing
  // before the first temporary, whose name tells it for ours.
  EXPECT_EQ(std::count(log.begin(), log.end(), "syncdir ."), 3);
  EXPECT_EQ(log.back(), "syncdir .");
  // The temporaries were made with their owner and mode to be: nothing to
  // set, which media without owners could not have done.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& call) {
                            return call.rfind("chown", 0) == 0 ||
                                   call.rfind("chmod", 0) == 0;
                          }),
            3);  // only the modes 0640, 0604 (and the journal's) differ
}

enum class Mode { kOnce, kFromThenOn };

TEST(Commit,
     EveryFailingCallLeavesTheOldFilesOrTheNewOnesOrAJournalThatFinishes) {
  for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
    for (long call = 1;; ++call) {
      SCOPED_TRACE(std::to_string(call) +
                   (mode == Mode::kOnce ? " once" : " from then on"));
      TwoFiles t;
      t.fs.fail_call(call, EIO, mode == Mode::kFromThenOn);
      Replacement::Stage stage = Replacement::Stage::kPreparing;
      int code = failure_code([&] {
        Replacement r(t.fs, "test");
        try {
          TwoFiles::write(r, t.fs, "ZTREVIEW.TMP", "REVIEW.ZTF",
                          "new a, longer");
          TwoFiles::write(r, t.fs, "ZTINDEX.TMP", "INDEX.ZTF", "new b");
          r.commit();
        } catch (const Failure&) {
          stage = r.stage();
          throw;
        }
      });
      EXPECT_EQ(t.fs.open_handles(), 0);
      if (code == 0) {
        // No fault, or one that loses nothing: closing a synced file.
        EXPECT_EQ(which(t.fs.snapshot()), "new");
        EXPECT_FALSE(has_temporaries_or_journal(t.fs));
        if (!t.fs.fault_fired()) break;
        EXPECT_EQ(t.fs.log()[call - 1].rfind("close", 0), 0u);
        continue;
      }
      EXPECT_EQ(code, 57);
      t.fs.clear_fault();
      const std::string now = which(t.fs.snapshot());
      switch (stage) {
        case Replacement::Stage::kPreparing:
          // Nothing replaced, and the temporaries gone when that could be.
          EXPECT_EQ(now, "old");
          if (mode == Mode::kOnce) {
            EXPECT_FALSE(has_temporaries_or_journal(t.fs));
          }
          break;
        case Replacement::Stage::kDone:
          // Finished by the one try after the failure.
          EXPECT_EQ(now, "new");
          EXPECT_FALSE(has_temporaries_or_journal(t.fs));
          break;
        case Replacement::Stage::kCommitted:
          // The next run finishes it.
          EXPECT_TRUE(t.fs.exists(std::string(kJournalFile)));
          EXPECT_NE(now.rfind("scrambled", 0), 0u) << now;
          EXPECT_EQ(recover(t.fs).action, RecoveryPlan::Action::kFinish);
          EXPECT_EQ(which(t.fs.snapshot()), "new");
          EXPECT_FALSE(has_temporaries_or_journal(t.fs));
          break;
      }
    }
  }
}

// ------------------------------------------------------------ crashes

TEST(Durability, APowerCutKeepsWhatWasSyncedAndAnyOfTheDirectoryChanges) {
  MemoryFileSystem fs;
  fs.put("KEPT", "synced");
  FileSystem::Handle h = fs.open("NEW", OpenMode::kCreateNew);
  fs.write_at(h, 0, "one", 3);
  fs.sync(h);
  fs.write_at(h, 3, "two", 3);  // not synced
  fs.rename("NEW", "MOVED");
  fs.remove("KEPT");
  fs.close(h);
  std::vector<MemoryFileSystem::CrashState> states = fs.crash_states_now();
  auto names = [](const Entries& e) {
    std::string text;
    for (const auto& [name, entry] : e) text += name + "=" + entry.data + " ";
    return text;
  };
  std::vector<std::string> got;
  for (const auto& s : states) got.push_back(names(s.entries));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "MOVED=onetwo ",           // the process killed
                     "KEPT=synced ",            // no directory change written
                     "KEPT=synced NEW=one ",    // the creation alone
                     "KEPT=synced MOVED=one ",  // the rename, or both
                     "",                        // the deletion alone
                     "NEW=one ",                // the creation and deletion
                     "MOVED=one ",              // the rename and deletion
                 }));
  // A killed process leaves its unsynced writes, which a power cut during
  // the next run can still take.
  MemoryFileSystem next = MemoryFileSystem::restored(states.front());
  EXPECT_EQ(next.contents("MOVED"), "onetwo");
  EXPECT_EQ(next.crash_states_now().back().entries.at("MOVED").data, "one");
  fs.sync_directory();
  EXPECT_EQ(fs.crash_states_now().size(), 2u);  // killed, or the last sync
}

// In a sticky directory an entry goes, or is renamed or renamed over, only
// by its owner, the directory's owner or the superuser: the model enforces
// it, so that a test catches a run that would fail there.
TEST(StickyDirectory, OnlyTheOwnersOrTheSuperuserMayDeleteOrRenameAnEntry) {
  struct Case {
    const char* who;
    unsigned user;
    bool superuser;
    unsigned directory_mode;
    bool allowed;
  };
  const Case cases[] = {
      {"the file's owner", 1001, false, 01777, true},
      {"the directory's owner", 500, false, 01777, true},
      {"the superuser", 0, true, 01777, true},
      {"another user", 65534, false, 01777, false},
      {"another user, no sticky bit", 65534, false, 0777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    auto fresh = [&] {
      MemoryFileSystem fs;
      fs.put("ALICE", "a");
      fs.set_owner_of("ALICE", 1001, 1001);
      fs.put("ROOTS", "r");
      fs.set_directory(500, 500, c.directory_mode);
      fs.set_user(c.user, {c.user}, c.superuser);
      return fs;
    };
    auto outcome = [&](auto&& step) {
      MemoryFileSystem fs = fresh();
      try {
        step(fs);
        return true;
      } catch (const Failure&) {
        return false;
      }
    };
    EXPECT_EQ(outcome([](FileSystem& fs) { fs.remove("ALICE"); }), c.allowed);
    EXPECT_EQ(outcome([](FileSystem& fs) { fs.rename("ALICE", "MOVED"); }),
              c.allowed);
    // Renaming another's file over: the target is what is taken away.
    EXPECT_EQ(outcome([&](FileSystem& fs) {
                FileSystem::Handle h = fs.open("MINE", OpenMode::kCreateNew);
                fs.close(h);
                fs.rename("MINE", "ALICE");
              }),
              c.allowed);
    MemoryFileSystem fs = fresh();
    FileInfo dir = fs.directory_info();
    EXPECT_EQ(dir.sticky, (c.directory_mode & 01000) != 0);
    EXPECT_EQ(dir.owner, 500u);
    EXPECT_EQ(fs.caller().user, c.user);
    EXPECT_EQ(fs.caller().superuser, c.superuser);
  }
}

// Every state a crash at any call of a commit can leave, recovered: the old
// files or the new ones, never a mix; the new ones whenever the crash came
// after the commit point; and the same again for a crash at any call of
// that recovery.
class DurabilityBothWays : public testing::TestWithParam<bool> {};

// With `aside` the replacement goes as on Windows, each target renamed aside
// through its handle before the temporary takes its name.  A temporary left
// without a journal is known for ours by its name.
TEST_P(DurabilityBothWays, EveryCrashOfACommitOrItsRecoveryRecoversToOldOrNew) {
  const bool aside = GetParam();
  // As the next run starts: the journal, then the temporaries without one.
  auto recovered = [](MemoryFileSystem& fs) {
    recover(fs);
    EXPECT_TRUE(foreign_temporaries(fs, false).empty());
  };
  // The first directory sync: nothing comes before the journal's.
  const long commit_point = call_of("syncdir .");
  long states = 0;
  for (long call = 1;; ++call) {
    SCOPED_TRACE("crash at call " + std::to_string(call));
    TwoFiles t;
    t.fs.set_replace_aside(aside);
    t.fs.crash_at(call);
    try {
      t.replace();
    } catch (const Failure&) {
    }
    if (t.fs.crash_states().empty()) break;
    for (const auto& state : t.fs.crash_states()) {
      SCOPED_TRACE(state.what);
      ++states;
      MemoryFileSystem fs = MemoryFileSystem::restored(state);
      fs.set_replace_aside(aside);
      const MemoryFileSystem after_crash = fs;
      recovered(fs);
      const std::string result = which(fs.snapshot());
      EXPECT_TRUE(result == "old" || result == "new") << result;
      if (call > commit_point) {
        EXPECT_EQ(result, "new");
      }
      EXPECT_FALSE(has_temporaries_or_journal(fs));
      if (!after_crash.exists(std::string(kJournalFile))) continue;
      // A crash during that recovery, at each of its calls in turn.
      for (long again = 1;; ++again) {
        MemoryFileSystem second = after_crash;
        second.crash_at(again);
        try {
          recovered(second);
        } catch (const Failure&) {
        }
        if (second.crash_states().empty()) break;
        // Once the recovery has begun to change the directory, which it does
        // only with the journal on the disk, it is finished whatever comes;
        // before, a power cut may still take what the killed run had not
        // synced, and the files are the old ones.
        const auto& done = second.log();
        const bool changing = std::any_of(
            done.begin(), done.begin() + (again - 1),
            [](const std::string& op) {
              return op.rfind("rename", 0) == 0 || op.rfind("delete", 0) == 0;
            });
        for (const auto& s : second.crash_states()) {
          MemoryFileSystem third = MemoryFileSystem::restored(s);
          third.set_replace_aside(aside);
          recovered(third);
          const std::string again_result = which(third.snapshot());
          EXPECT_TRUE(again_result == "old" || again_result == "new")
              << again_result;
          if (changing || s.what == "process killed") {
            EXPECT_EQ(again_result, result)
                << "recovery crashed at " << again << ", " << s.what;
          }
          EXPECT_FALSE(has_temporaries_or_journal(third));
        }
      }
    }
  }
  EXPECT_GT(states, 20);
}

// The first rename fails after the commit point, for a cause nobody could
// see first: the replacement is undone at once and says so.  A crash at any
// call of that undoing leaves what the next run recovers to the old files
// or the new ones, never a mix, and nothing of ours behind.
TEST_P(DurabilityBothWays, AFirstRenameThatFailsIsUndoneAndACrashThereHeals) {
  const bool aside = GetParam();
  const long first_rename = call_of("rename ZTREVIEW.TMP REVIEW.ZTF");
  {
    TwoFiles t;
    t.fs.set_replace_aside(aside);
    t.fs.fail_call(first_rename, EPERM);
    std::string detail;
    try {
      t.replace();
    } catch (const Failure& failure) {
      detail = failure.detail();
    }
    EXPECT_NE(detail.find("the replacement was undone, nothing was changed"),
              std::string::npos)
        << detail;
    EXPECT_EQ(which(t.fs.snapshot()), "old");
    EXPECT_FALSE(has_temporaries_or_journal(t.fs));
  }
  long states = 0;
  for (long call = first_rename + 1;; ++call) {
    SCOPED_TRACE("crash at call " + std::to_string(call));
    TwoFiles t;
    t.fs.set_replace_aside(aside);
    t.fs.fail_call(first_rename, EPERM);
    t.fs.crash_at(call);
    try {
      t.replace();
    } catch (const Failure&) {
    }
    if (t.fs.crash_states().empty()) break;
    for (const auto& state : t.fs.crash_states()) {
      SCOPED_TRACE(state.what);
      ++states;
      MemoryFileSystem fs = MemoryFileSystem::restored(state);
      fs.set_replace_aside(aside);
      recover(fs);
      const std::string result = which(fs.snapshot());
      EXPECT_TRUE(result == "old" || result == "new") << result;
      EXPECT_FALSE(has_temporaries_or_journal(fs));
    }
  }
  EXPECT_GT(states, 5);
}

// A first rename reported as failed although it was made (a share's client
// may answer so): undoing the rest would leave the new review file beside
// the old index, so the replacement is finished instead.
TEST(Replace, AFirstRenameMadeThoughReportedFailedIsFinishedNotUndone) {
  class MadeThenFailed : public MemoryFileSystem {
   public:
    void replace(const std::string& from, const std::string& to,
                 const std::string& aside) override {
      MemoryFileSystem::replace(from, to, aside);
      if (!failed_) {
        failed_ = true;
        throw Failure(kPathFileAccessError, "rename " + from + ": reported");
      }
    }

   private:
    bool failed_ = false;
  };
  MadeThenFailed fs;
  fs.put("REVIEW.ZTF", "old a", 0640);
  fs.put("index.ztf", "old b!", 0604);
  std::string detail;
  try {
    Replacement r(fs, "test");
    TwoFiles::write(r, fs, "ZTREVIEW.TMP", "REVIEW.ZTF", "new a, longer");
    TwoFiles::write(r, fs, "ZTINDEX.TMP", "INDEX.ZTF", "new b");
    r.commit();
  } catch (const Failure& failure) {
    detail = failure.detail();
  }
  EXPECT_EQ(detail.find("undone"), std::string::npos) << detail;
  EXPECT_EQ(which(fs.snapshot()), "new");
  EXPECT_FALSE(has_temporaries_or_journal(fs));
}

INSTANTIATE_TEST_SUITE_P(Replace, DurabilityBothWays, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Aside" : "Over";
                         });

// ------------------------------------------------------------ recovery

// A committed replacement of both files whose renames never ran: the
// process killed at the first rename.
MemoryFileSystem committed_not_renamed() {
  TwoFiles t;
  t.fs.crash_at(call_of("rename ZTREVIEW.TMP REVIEW.ZTF"));
  try {
    t.replace();
  } catch (const Failure&) {
  }
  return MemoryFileSystem::restored(t.fs.crash_states().front());
}

// What would stop a rename, and could be seen first, is refused before
// anything changes: by the commit just before its commit point (its
// temporaries removed), and by the recovery of a committed replacement
// before it renames or deletes anything.
TEST(Recovery, WhatWouldStopARenameIsRefusedBeforeAnythingChanges) {
  const struct {
    const char* what;
    std::function<void(MemoryFileSystem&)> stop;
    const char* says;
    bool temporaries_removable;  // by the commit that refuses
    // What the recovery says instead, where the journal itself is refused
    // first (another user's, in a sticky directory).
    const char* recovery_says = nullptr;
  } kStops[] = {
      {"an immutable target",
       [](MemoryFileSystem& fs) { fs.set_attributes("index.ztf", true, false); },
       "index.ztf is immutable (chattr +i)", true},
      {"an append-only target",
       [](MemoryFileSystem& fs) { fs.set_attributes("REVIEW.ZTF", false, true); },
       "REVIEW.ZTF is append-only (chattr +a)", true},
      {"a target that is a mount point",
       [](MemoryFileSystem& fs) { fs.set_mount_root("REVIEW.ZTF", true); },
       "REVIEW.ZTF is a mount point", true},
      {"root's targets in a sticky directory, for another user",
       [](MemoryFileSystem& fs) {
         fs.set_directory(0, 0, 01777);
         fs.set_user(1001, {1001}, false);
       },
       // Nor may the user delete the temporaries the superuser wrote.
       "belongs to user 0 in a directory with the sticky bit", false,
       "ZT-REPL.JNL belongs to 0, whose run was cut short: only they or the "
       "superuser may finish it"},
      {"a read-only medium",
       [](MemoryFileSystem& fs) {
         fs.set_directory_access({.read_only_medium = true});
       },
       "REVIEW.ZTF cannot be replaced: the directory is on a read-only medium",
       false},
      {"a directory this user may not change",
       [](MemoryFileSystem& fs) {
         fs.set_directory_access({.may_change_entries = false});
       },
       "this user may not change the directory's entries", false},
      {"an immutable directory",
       [](MemoryFileSystem& fs) { fs.set_directory_attributes(true, false); },
       "the directory is immutable", false},
  };
  for (const auto& c : kStops) {
    SCOPED_TRACE(c.what);
    auto refusal = [](const std::function<void()>& step) {
      try {
        step();
      } catch (const Refusal& refusal) {
        return refusal.message();
      }
      return std::string("no refusal");
    };
    {
      // The stop comes while the temporaries are written.
      TwoFiles t;
      Replacement r(t.fs, "test");
      t.write(r, "ZTREVIEW.TMP", "REVIEW.ZTF", "new a, longer");
      t.write(r, "ZTINDEX.TMP", "INDEX.ZTF", "new b");
      c.stop(t.fs);
      EXPECT_NE(refusal([&] { r.commit(); }).find(c.says), std::string::npos)
          << refusal([&] { r.commit(); });
      EXPECT_EQ(r.stage(), Replacement::Stage::kPreparing);
      EXPECT_EQ(which(t.fs.snapshot()), "old");
      if (c.temporaries_removable) {
        EXPECT_FALSE(has_temporaries_or_journal(t.fs));
      }
    }
    {
      MemoryFileSystem fs = committed_not_renamed();
      c.stop(fs);
      const Entries before = fs.snapshot();
      const std::string said = refusal([&] { recover(fs); });
      if (c.recovery_says != nullptr) {
        EXPECT_NE(said.find(c.recovery_says), std::string::npos) << said;
      } else {
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_NE(said.find("test first finishes a replacement an earlier run "
                            "cut short; nothing was changed"),
                  std::string::npos)
            << said;
      }
      EXPECT_EQ(fs.snapshot(), before);
    }
  }
}

// A journal of this version torn by a crash marks its own temporaries
// alone: an INDEX.TMP beside them is the DOS application's, made meanwhile,
// and may be the only copy of an index.  Only where no temporary has the
// programs' own names does a torn journal mark the DOS names (version
// 1.2.0's empty journal beside its REVIEW.TMP).
TEST(Recovery, ATornJournalMarksTheDosNamesOnlyWhereNoneOfOursIsThere) {
  MemoryFileSystem fs = TwoFiles().fs;
  fs.put("ZT-REPL.JNL", "ZTREVIEW.TMP REVIEW.ZTF 13 01");  // torn
  fs.put("ZTREVIEW.TMP", "new a, longer");
  fs.put("INDEX.TMP", "the DOS program's index");
  EXPECT_EQ(recover(fs).action, RecoveryPlan::Action::kDiscard);
  EXPECT_FALSE(fs.exists("ZTREVIEW.TMP"));
  EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
  EXPECT_EQ(fs.contents("INDEX.TMP"), "the DOS program's index");

  MemoryFileSystem old = TwoFiles().fs;
  old.put("ZT-REPL.JNL", "");
  old.put("REVIEW.TMP", "left by 1.2.0");
  EXPECT_EQ(recover(old).action, RecoveryPlan::Action::kDiscard);
  EXPECT_FALSE(old.exists("REVIEW.TMP"));
  EXPECT_FALSE(old.exists("ZT-REPL.JNL"));
}

TEST(Recovery, EachStateAJournalCanBeFoundInHasItsOutcome) {
  using Action = RecoveryPlan::Action;
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> change;
    Action action;
    int code;            // of the failure, 0 for none
    const char* result;  // the data files afterwards
  };
  const Case cases[] = {
      {"nothing renamed yet", [](MemoryFileSystem&) {}, Action::kFinish, 0,
       "new"},
      {"the first renamed",
       [](MemoryFileSystem& fs) { fs.rename("ZTREVIEW.TMP", "REVIEW.ZTF"); },
       Action::kFinish, 0, "new"},
      {"both renamed, the journal left",
       [](MemoryFileSystem& fs) {
         fs.rename("ZTREVIEW.TMP", "REVIEW.ZTF");
         fs.rename("ZTINDEX.TMP", "index.ztf");
       },
       Action::kFinish, 0, "new"},
      {"a torn journal",
       [](MemoryFileSystem& fs) {
         std::string text = fs.contents("ZT-REPL.JNL");
         fs.put("ZT-REPL.JNL", text.substr(0, text.size() / 2));
       },
       Action::kDiscard, 0, "old"},
      {"an empty journal",
       [](MemoryFileSystem& fs) { fs.put("ZT-REPL.JNL", ""); },
       Action::kDiscard, 0, "old"},
      {"the first target put aside, its temporary not yet in place",
       [](MemoryFileSystem& fs) { fs.rename("REVIEW.ZTF", aside_name(0)); },
       Action::kFinish, 0, "new"},
      {"a target put aside, its temporary cut short",
       [](MemoryFileSystem& fs) {
         fs.rename("REVIEW.ZTF", aside_name(0));
         fs.put("ZTREVIEW.TMP", "new a");
       },
       Action::kRollBack, 0, "old"},
      {"a temporary removed by hand, nothing renamed",
       [](MemoryFileSystem& fs) { fs.remove("ZTINDEX.TMP"); },
       Action::kRollBack, 0, "old"},
      {"a temporary cut short, nothing renamed",
       [](MemoryFileSystem& fs) { fs.put("ZTREVIEW.TMP", "new a"); },
       Action::kRollBack, 0, "old"},
      {"a temporary removed by hand after the first rename",
       [](MemoryFileSystem& fs) {
         fs.rename("ZTREVIEW.TMP", "REVIEW.ZTF");
         fs.remove("ZTINDEX.TMP");
       },
       Action::kStop, 75, "first replaced"},
      {"a replaced file changed by hand, the other not yet renamed",
       [](MemoryFileSystem& fs) {
         fs.rename("ZTREVIEW.TMP", "REVIEW.ZTF");
         fs.put("ZTINDEX.TMP", "changed");
       },
       Action::kStop, 75, "first replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = committed_not_renamed();
    ASSERT_TRUE(fs.exists("ZT-REPL.JNL"));
    c.change(fs);
    EXPECT_EQ(plan_recovery(fs).action, c.action);
    const Entries before = fs.snapshot();
    Recovery done;
    EXPECT_EQ(failure_code([&] { done = recover(fs); }), c.code);
    EXPECT_EQ(which(fs.snapshot()), c.result);
    EXPECT_EQ(fs.open_handles(), 0);
    if (c.code != 0) {
      EXPECT_EQ(fs.snapshot(), before);  // touched nothing
      continue;
    }
    EXPECT_FALSE(has_temporaries_or_journal(fs));
    // Idempotent: a second run finds nothing to do.
    EXPECT_EQ(recover(fs).action, Action::kNothing);
    EXPECT_EQ(which(fs.snapshot()), c.result);
  }
}

TEST(Recovery, TheUserIsToldWhatWasFinishedOrUndone) {
  MemoryFileSystem fs = committed_not_renamed();
  fs.rename("ZTREVIEW.TMP", "REVIEW.ZTF");
  EXPECT_EQ(recovery_note(recover(fs)),
            "a sort or conversion cut short by an earlier run was finished "
            "(index.ztf put in place)");
  EXPECT_EQ(recovery_note(recover(fs)), "");
}

// ------------------------------------------------------------ trust

constexpr unsigned kAlice = 1001, kBob = 1002, kNobody = 65534;
constexpr unsigned kDirectoryOwner = 500;

// A journal line for a temporary holding `data`, as a planter would write
// it: the checksum is public.
JournalEntry line_for(const std::string& temp, const std::string& target,
                      const std::string& data, const std::string& aside = {}) {
  Checksum sum;
  sum.add(data);
  return {temp, target, data.size(), sum.value(), aside};
}

// What recovery makes of the directory: the refusal's words, or the
// action carried out.
std::string outcome_of(MemoryFileSystem& fs) {
  try {
    switch (recover(fs).action) {
      case RecoveryPlan::Action::kNothing:
        return "nothing";
      case RecoveryPlan::Action::kDiscard:
        return "discarded";
      case RecoveryPlan::Action::kRollBack:
        return "rolled back";
      case RecoveryPlan::Action::kFinish:
        return "finished";
      default:
        return "?";
    }
  } catch (const Refusal& refusal) {
    return refusal.message();
  } catch (const Failure& failure) {
    return failure.detail();
  }
}

constexpr const char* kNobodysJournal =
    "ZT-REPL.JNL belongs to nobody, who may not replace these files: ask "
    "them or the superuser to remove it; nothing was changed";

// A journal is obeyed only where its writer could have done by hand all
// that recovery will do: in a sticky directory that is the superuser, the
// directory's owner or the owner of every file touched; elsewhere whoever
// could write the journal.  Everywhere its lines name only the programs'
// own temporaries, each with its own data file.  A journal that is not
// obeyed is refused with nothing touched, whoever runs.
TEST(Trust, AJournalIsObeyedOnlyWhereItsWriterCouldHaveDoneItByHand) {
  struct Case {
    const char* what;
    unsigned directory_mode;
    unsigned writer;  // of the journal and the temporaries
    unsigned caller;  // 0: the superuser
    std::function<void(MemoryFileSystem&)> plant;
    const char* outcome;  // or the start of the refusal
  };
  // Alice's database, her reviews replaced by nobody's in a roll forward.
  auto roll_forward = [](MemoryFileSystem& fs) {
    fs.put("ZTREVIEW.TMP", "evil");
    fs.put("ZT-REPL.JNL",
           journal_text({line_for("ZTREVIEW.TMP", "REVIEW.ZTF", "evil")}));
  };
  // A roll back: the temporary not what the line records.
  auto roll_back = [](MemoryFileSystem& fs) {
    fs.put("ZTREVIEW.TMP", "evil");
    fs.put("ZT-REPL.JNL",
           journal_text({line_for("ZTREVIEW.TMP", "REVIEW.ZTF", "other")}));
  };
  // An empty journal beside a DOS program's INDEX.TMP, the only copy of the
  // index.
  auto empty = [](MemoryFileSystem& fs) {
    fs.put("INDEX.TMP", "the only index");
    fs.set_owner_of("INDEX.TMP", kAlice, kAlice);
    fs.remove("index.ztf");
    fs.put("ZT-REPL.JNL", "");
  };
  auto line = [](JournalEntry e, bool make_temp = true) {
    return [e, make_temp](MemoryFileSystem& fs) {
      if (make_temp) fs.put(e.temp, "evil");
      fs.put("ZT-REPL.JNL", journal_text({e}));
    };
  };
  const std::string not_ours = "ZT-REPL.JNL is no journal of zt-sort or zt-fix";
  const Case cases[] = {
      {"sticky: nobody's roll forward, alice runs", 01777, kNobody, kAlice,
       roll_forward, kNobodysJournal},
      {"sticky: nobody's roll forward, the superuser runs", 01777, kNobody, 0,
       roll_forward, kNobodysJournal},
      {"sticky: nobody's roll back", 01777, kNobody, kAlice, roll_back,
       kNobodysJournal},
      {"sticky: nobody's empty journal beside alice's INDEX.TMP", 01777,
       kNobody, kAlice, empty, kNobodysJournal},
      {"sticky: alice's own run cut short", 01777, kAlice, kAlice, roll_forward,
       "finished"},
      {"sticky: the superuser's run, finished by the superuser", 01777, 0, 0,
       roll_forward, "finished"},
      {"sticky: the superuser's run, alice comes next", 01777, 0, kAlice,
       roll_forward,
       "ZT-REPL.JNL belongs to 0, whose run was cut short: only they or the "
       "superuser may finish it"},
      {"sticky: the directory's owner's run", 01777, kDirectoryOwner,
       kDirectoryOwner, roll_forward, "finished"},
      {"not sticky: whoever could write the journal could do it all", 0777,
       kNobody, kAlice, roll_forward, "finished"},
      {"not sticky: an empty journal marks the DOS name's temporary", 0777,
       kNobody, kAlice, empty, "discarded"},
      {"a data file named as the temporary", 0777, kAlice, kAlice,
       line(line_for("REVIEW.ZTF", "INDEX.ZTF", "r"), false),
       "ZT-REPL.JNL is no journal of zt-sort or zt-fix (it names REVIEW.ZTF "
       "to take the place of INDEX.ZTF): remove it once you know where it "
       "came from; nothing was changed"},
      {"a foreign file put in place of a data file", 0777, kAlice, kAlice,
       line(line_for("EVIL.DAT", "REVIEW.ZTF", "evil")), not_ours.c_str()},
      {"a temporary paired with another data file", 0777, kAlice, kAlice,
       line(line_for("ZTINDEX.TMP", "REVIEW.ZTF", "evil")), not_ours.c_str()},
      {"the names compared without regard to case", 0777, kAlice, kAlice,
       line(line_for("zttitle.tmp", "Review.Ztf", "evil")), not_ours.c_str()},
      {"an aside that is a data file", 0777, kAlice, kAlice,
       line(line_for("ZTREVIEW.TMP", "REVIEW.ZTF", "evil", "TITLE.ZTF")),
       not_ours.c_str()},
      {"a temporary with another name", 0777, kAlice, kAlice,
       [&](MemoryFileSystem& fs) {
         roll_forward(fs);
         fs.set_links("ZTREVIEW.TMP", 2);
       },
       not_ours.c_str()},
      {"a temporary that is a link", 0777, kAlice, kAlice,
       [](MemoryFileSystem& fs) {
         fs.put_symlink("ZTREVIEW.TMP", "/elsewhere");
         fs.put("ZT-REPL.JNL",
                journal_text({line_for("ZTREVIEW.TMP", "REVIEW.ZTF", "x")}));
       },
       not_ours.c_str()},
      {"the journal with another name", 0777, kAlice, kAlice,
       [&](MemoryFileSystem& fs) {
         roll_forward(fs);
         fs.set_links("ZT-REPL.JNL", 2);
       },
       "ZT-REPL.JNL is no journal of zt-sort or zt-fix (it has 2 names"},
      {"the journal a directory", 0777, kAlice, kAlice,
       [](MemoryFileSystem& fs) { fs.make_directory("ZT-REPL.JNL"); },
       "ZT-REPL.JNL is no journal of zt-sort or zt-fix (it is not a regular"},
      {"a journal of version 1.2.0, over the DOS names", 01777, kAlice, kAlice,
       [](MemoryFileSystem& fs) {
         fs.put("REVIEW.TMP", "new");
         fs.put("ZT-REPL.JNL",
                journal_text({line_for("REVIEW.TMP", "REVIEW.ZTF", "new")}));
       },
       "finished"},
      {"a 1.2.0 crash's empty journal beside its REVIEW.TMP", 01777, kAlice,
       kAlice,
       [](MemoryFileSystem& fs) {
         fs.put("REVIEW.TMP", "half");
         fs.put("ZT-REPL.JNL", "");
       },
       "discarded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = TwoFiles().fs;
    fs.set_directory(kDirectoryOwner, kDirectoryOwner, c.directory_mode);
    fs.set_user_name(kNobody, "nobody");
    fs.set_owner_of("REVIEW.ZTF", kAlice, kAlice);
    fs.set_owner_of("index.ztf", kAlice, kAlice);
    const Entries data = fs.snapshot();
    c.plant(fs);  // as the superuser would, the new files then given away
    for (const auto& [name, entry] : fs.snapshot()) {
      if (!data.count(name) && entry.owner == 0 && !entry.symlink)
        fs.set_owner_of(name, c.writer, c.writer);
    }
    fs.set_user(c.caller, {c.caller}, c.caller == 0);
    const Entries planted = fs.snapshot();
    const std::string got = outcome_of(fs);
    EXPECT_EQ(got.substr(0, std::string(c.outcome).size()), c.outcome) << got;
    const bool obeyed = got == "finished" || got == "discarded";
    if (!obeyed) {
      EXPECT_EQ(fs.snapshot(), planted);  // untouched
      EXPECT_EQ(plan_recovery(fs).action, RecoveryPlan::Action::kRefuse);
      EXPECT_EQ(plan_recovery(fs).reason, got);
    } else {
      EXPECT_FALSE(fs.exists("ZT-REPL.JNL"));
    }
  }
}

// With no journal, a temporary of the programs' own names was left by a run
// cut short before its commit point: deleted, where the user may delete it
// by hand; in a sticky directory another user's is refused.  One of the DOS
// names is refused.  A refusal touches nothing, and says so.
TEST(Trust, OurTemporariesWithoutAJournalGoWhereTheUserMayDeleteThem) {
  struct Case {
    const char* what;
    unsigned directory_mode;
    unsigned owner;  // of the temporaries
    std::function<void(MemoryFileSystem&)> plant;
    const char* refusal;  // the start of the last one; empty: none
  };
  auto ours = [](MemoryFileSystem& fs) {
    fs.put("ZTREVIEW.TMP", "half");
    fs.put("zttitle.tmp", "half");
  };
  const Case cases[] = {
      {"the user's own", 01777, kAlice, ours, ""},
      {"another user's, not sticky", 0777, kBob, ours, ""},
      {"another user's, sticky", 01777, kBob, ours,
       "zttitle.tmp belongs to 1002, whose run was cut short: ask them or the "
       "superuser to remove it; nothing was changed"},
      {"not a regular file", 0777, kAlice,
       [](MemoryFileSystem& fs) { fs.make_directory("ZTINDEX.TMP"); },
       "ZTINDEX.TMP is not a regular file, so no run of zt-sort or zt-fix "
       "left it"},
      {"beside a DOS program's", 0777, kAlice,
       [&](MemoryFileSystem& fs) {
         ours(fs);
         fs.put("REVIEW.TMP", "only copy");
       },
       "REVIEW.TMP was not left by zt-sort or zt-fix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs = TwoFiles().fs;
    fs.set_directory(kDirectoryOwner, kDirectoryOwner, c.directory_mode);
    c.plant(fs);
    for (const char* temp : {"ZTREVIEW.TMP", "zttitle.tmp"}) {
      if (fs.exists(temp)) fs.set_owner_of(temp, c.owner, c.owner);
    }
    fs.set_user(kAlice, {kAlice}, false);
    const Entries before = fs.snapshot();
    EXPECT_EQ(recover(fs).action, RecoveryPlan::Action::kNothing);
    const std::vector<std::string> refusals = foreign_temporaries(fs, false);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(refusals.empty());
      EXPECT_FALSE(fs.exists("ZTREVIEW.TMP") || fs.exists("zttitle.tmp"));
    } else {
      ASSERT_FALSE(refusals.empty());
      EXPECT_EQ(refusals.back().rfind(c.refusal, 0), 0u) << refusals.back();
      EXPECT_EQ(fs.snapshot(), before);
    }
  }
}

// In a group-shared database the journal takes the review file's mode and
// group before anything of it reaches the disk, so that another member
// finishes a run cut short; every crash of one member's commit is healed
// by the other's next run.
TEST(Trust, AnotherMemberOfTheGroupFinishesARunCutShort) {
  long states = 0;
  for (long call = 1;; ++call) {
    SCOPED_TRACE("crash at call " + std::to_string(call));
    TwoFiles t;
    t.fs.set_directory(0, 2000, 02775);
    for (const char* name : {"REVIEW.ZTF", "index.ztf"}) {
      t.fs.set_owner_of(name, kAlice, 2000);
      FileSystem::Handle h = t.fs.open(name, OpenMode::kReadOnly);
      t.fs.set_mode(h, 0664);
      t.fs.close(h);
    }
    t.fs.set_user(kBob, {kBob, 2000}, false);
    t.fs.crash_at(call + t.fs.calls());
    try {
      t.replace();
    } catch (const Failure&) {
    }
    if (t.fs.crash_states().empty()) break;
    for (const auto& state : t.fs.crash_states()) {
      SCOPED_TRACE(state.what);
      ++states;
      auto journal = state.entries.find("ZT-REPL.JNL");
      if (journal != state.entries.end() && !journal->second.data.empty()) {
        EXPECT_EQ(journal->second.mode, 0664u);
        EXPECT_EQ(journal->second.group, 2000u);
      }
      MemoryFileSystem fs = MemoryFileSystem::restored(state);
      fs.set_directory(0, 2000, 02775);
      fs.set_user(kAlice, {kAlice, 2000}, false);
      EXPECT_EQ(failure_code([&] { recover(fs); }), 0);
      EXPECT_TRUE(foreign_temporaries(fs, false).empty());
      const std::string result = which(fs.snapshot());
      EXPECT_TRUE(result == "old" || result == "new") << result;
      EXPECT_FALSE(has_temporaries_or_journal(fs));
    }
  }
  EXPECT_GT(states, 20);
}

// Recovery acts on what is on the disk: the temporaries it puts in place
// are synced first, though the run that wrote them never did (one copied
// in during a replacement, say).  A power cut after the recovery then
// finds every target whole.
TEST(Recovery, SyncsTheTemporariesItPutsInPlace) {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", "old a");
  fs.put("index.ztf", "old b!");
  for (const auto& [temp, data] :
       {std::pair{"ZTREVIEW.TMP", "new a, longer"}, {"ZTINDEX.TMP", "new b"}}) {
    FileSystem::Handle h = fs.open(temp, OpenMode::kCreateNew);
    fs.write_at(h, 0, data, std::strlen(data));
    fs.close(h);  // never synced
  }
  fs.put("ZT-REPL.JNL",
         journal_text({line_for("ZTREVIEW.TMP", "REVIEW.ZTF", "new a, longer"),
                       line_for("ZTINDEX.TMP", "index.ztf", "new b")}));
  ASSERT_EQ(outcome_of(fs), "finished");
  for (const auto& state : fs.crash_states_now()) {
    SCOPED_TRACE(state.what);
    EXPECT_EQ(which(state.entries), "new");
  }
}

// ------------------------------------------------------------ hardening

TEST(Commit, OwnerAndGroupAreKeptWhereTheSystemAllows) {
  struct Case {
    const char* what;
    bool superuser;
    std::vector<unsigned> groups;
    unsigned owner, group;  // of the replaced files
    const char* note;
  };
  const Case cases[] = {
      {"the superuser", true, {0}, 65534, 100, ""},
      {"a member of the group",
       false,
       {1000, 100},
       1000,
       100,
       "REVIEW.ZTF, index.ztf now belong to user 1000, no longer to user 65534 "
       "(group 100 kept): only the superuser can give a file to another user"},
      {"neither",
       false,
       {1000},
       1000,
       1000,
       "REVIEW.ZTF, index.ztf now belong to user 1000 and group 1000, no "
       "longer to "
       "user 65534 and group 100: only the superuser can give a file to "
       "another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoFiles t;
    t.fs.set_owner_of("REVIEW.ZTF", 65534, 100);
    t.fs.set_owner_of("index.ztf", 65534, 100);
    t.fs.set_user(c.superuser ? 0 : 1000, c.groups, c.superuser);
    std::vector<std::string> notes = t.replace();
    EXPECT_EQ(which(t.fs.snapshot()), "new");
    for (const char* name : {"REVIEW.ZTF", "index.ztf"}) {
      EXPECT_EQ(t.fs.entry(name).owner, c.owner) << name;
      EXPECT_EQ(t.fs.entry(name).group, c.group) << name;
    }
    EXPECT_EQ(notes.empty() ? "" : notes.front(), std::string(c.note));
    EXPECT_LE(notes.size(), 1u);
  }
}

TEST(Commit, ATemporarySwappedForAnotherFileIsRefusedTouchingNothing) {
  TwoFiles t;
  Replacement r(t.fs, "test");
  t.write(r, "ZTREVIEW.TMP", "REVIEW.ZTF", "new a, longer");
  t.write(r, "ZTINDEX.TMP", "INDEX.ZTF", "new b");
  t.fs.put("ZTINDEX.TMP", "someone else's");  // another file under its name
  EXPECT_EQ(failure_code([&] { r.commit(); }), 75);
  EXPECT_EQ(r.stage(), Replacement::Stage::kPreparing);
  r.abandon();
  EXPECT_EQ(which(t.fs.snapshot()), "old");
  EXPECT_FALSE(t.fs.exists("ZTREVIEW.TMP"));
  EXPECT_EQ(t.fs.contents("ZTINDEX.TMP"),
            "someone else's");  // not ours to delete
  EXPECT_FALSE(t.fs.exists("ZT-REPL.JNL"));
}

FileDigest digest_of(const std::string& bytes) {
  Checksum sum;
  sum.add(bytes);
  return {bytes.size(), sum.value()};
}

// RecordFiles keeps what a temporary holds while writing it from start to
// end, so that commit need not read it back; any other writing loses it.
TEST(Commit, RecordFilesKeepWhatAFileWrittenInOrderHolds) {
  const struct {
    const char* what;
    bool created;
    bool write_behind;
    std::vector<int> records;
    bool kept;
  } kCases[] = {
      {"created, written in order", true, false, {1, 2, 3}, true},
      {"created, written in order behind", true, true, {1, 2, 3}, true},
      {"created, a record written again", true, false, {1, 2, 1}, false},
      {"created, written again behind", true, true, {1, 2, 1}, false},
      {"created, a record left out", true, false, {1, 3}, false},
      {"opened, not created", false, false, {1, 2}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    RecordFiles files(fs);
    if (c.created) {
      files.create_record_file(1, "X.TMP", 4);
    } else {
      fs.put("X.TMP", "");
      files.open_record_file(1, "X.TMP", 4);
    }
    if (c.write_behind) files.set_write_behind(1);
    FieldView field = files.define_fields(1, std::array{4})[0];
    for (int n : c.records) {
      store_field(field, "r" + std::to_string(n) + std::to_string(c.kept));
      files.put_record(1, n);
    }
    ReleasedFile released = files.release(1);
    ASSERT_EQ(released.digest.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(*released.digest, digest_of(fs.contents("X.TMP")));
    }
    fs.close(released.handle);
  }
}

// A digest that is not the file's length is somebody else's writing: the
// file is read, and the journal records what it holds.
TEST(Commit, AKeptDigestSparesReadingTheFileUnlessItsLengthChanged) {
  for (bool written_on : {false, true}) {
    SCOPED_TRACE(written_on ? "written on by somebody else" : "as written");
    // The replacement, with every call from `fail_from` on failing.
    auto replace = [&](MemoryFileSystem& fs, long fail_from) {
      fs.put("REVIEW.ZTF", "old");
      if (fail_from > 0) fs.fail_call(fail_from, EIO, true);
      Replacement r(fs, "test");
      FileSystem::Handle h =
          fs.open("ZTREVIEW.TMP", OpenMode::kCreateTemporary);
      r.add("ZTREVIEW.TMP", "REVIEW.ZTF");
      fs.write_at(h, 0, "new", 3);
      if (written_on) fs.write_at(h, 3, "!", 1);
      r.adopt("ZTREVIEW.TMP", h, digest_of("new"));
      return failure_code([&] { r.commit(); });
    };
    MemoryFileSystem clean;
    ASSERT_EQ(replace(clean, 0), 0);
    const auto& log = clean.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "read ZTREVIEW.TMP") > 0,
              written_on);
    // The rename fails, and every call after it: the journal stays.
    long rename =
        std::find(log.begin(), log.end(), "rename ZTREVIEW.TMP REVIEW.ZTF") -
        log.begin() + 1;
    MemoryFileSystem cut;
    EXPECT_EQ(replace(cut, rename), 57);
    auto journal = parse_journal(cut.contents(std::string(kJournalFile)));
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->size(), 1u);
    FileDigest recorded{(*journal)[0].length, (*journal)[0].checksum};
    EXPECT_EQ(recorded, digest_of(written_on ? "new!" : "new"));
  }
}

TEST(Commit, TemporariesAreArmedForAnInterruptUntilTheCommitPoint) {
  TwoFiles t;
  {
    Replacement r(t.fs, "test");
    t.write(r, "ZTREVIEW.TMP", "REVIEW.ZTF", "x");
    // No journal before the commit point: the name marks it as ours.
    EXPECT_EQ(t.fs.removed_if_interrupted(),
              (std::vector<std::string>{"ZTREVIEW.TMP"}));
    EXPECT_FALSE(t.fs.exists(std::string(kJournalFile)));
  }
  // Abandoned by the destructor: removed, disarmed.
  EXPECT_FALSE(t.fs.exists("ZTREVIEW.TMP"));
  EXPECT_TRUE(t.fs.removed_if_interrupted().empty());
}

}  // namespace
}  // namespace zt
