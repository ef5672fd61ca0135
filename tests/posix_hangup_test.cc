// A hang-up at each rename of a program's replacement, which must wait
// until the replacement is done: POSIX signals, held off by SignalHold.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fault_databases.h"

namespace zt {
namespace {

using namespace fault_databases;

volatile sig_atomic_t g_hangups = 0;

// Each rename raises SIGHUP, which a counting handler takes; every rename,
// sync and directory sync from the first rename on notes how many hang-ups
// the handler had taken by then.
class HangUpAtEachRename : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction count {};
    count.sa_handler = [](int) { g_hangups = g_hangups + 1; };
    sigemptyset(&count.sa_mask);
    sigaction(SIGHUP, &count, &saved_);
    g_hangups = 0;
    fs.watch = [this](const std::string& call) {
      bool rename = call.rfind("rename ", 0) == 0;
      if (rename) raise(SIGHUP);
      if (rename || !seen.empty())
        seen.push_back(call + ": " + std::to_string(g_hangups));
    };
  }
  void TearDown() override { sigaction(SIGHUP, &saved_, nullptr); }

  // The calls seen, each as it would be noted had no hang-up arrived yet.
  std::vector<std::string> none_arrived() const {
    std::vector<std::string> calls = seen;
    for (std::string& call : calls)
      call = call.substr(0, call.rfind(':')) + ": 0";
    return calls;
  }

  // Each ZTNAME.TMP renamed over NAME.ZTF, and every call seen up to the last
  // directory sync, with no hang-up taken yet; the one hang-up taken after.
  void expect_held_through(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
      std::string rename =
          "rename ZT" + std::string(name) + ".TMP " + name + ".ZTF";
      EXPECT_NE(std::find(seen.begin(), seen.end(), rename + ": 0"), seen.end())
          << rename;
    }
    EXPECT_EQ(seen, none_arrived());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "syncdir: 0");
    EXPECT_EQ(g_hangups, 1);
  }

  WatchedFileSystem<MemoryFileSystem> fs;
  std::vector<std::string> seen;

 private:
  struct sigaction saved_ {};
};

TEST_F(HangUpAtEachRename, ZtSortTakesItOnceItsFourFilesAreReplaced) {
  fs = sort_database();
  ProgramRun run = run_sort_on(fs);
  EXPECT_EQ(run.status, kExitDone) << run.errors;
  expect_held_through({"REVIEW", "INDEX", "TITLE", "LATEST"});
}

TEST_F(HangUpAtEachRename, ZtFixTakesItOnceBothFilesAreReplaced) {
  fs = fix_database();
  EXPECT_EQ(run_fix_on(fs).status, kExitDone);
  expect_held_through({"REVIEW", "INDEX"});
}

}  // namespace
}  // namespace zt
