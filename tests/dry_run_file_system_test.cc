// The dry-run file system: a program over it sees its own changes, the
// directory underneath sees nothing but reads.
#include "common/dry_run_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/memory_file_system.h"
#include "common/names.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using test_support::failure_code;

// The file's size is asked first to make the buffer, and the string is then cut to the count that
// read_at returns, so a short read shows as a shorter string and not as trailing NULs.
std::string read_all(FileSystem& fs, const std::string& name) {
  FileSystem::Handle h = fs.open(name, OpenMode::kReadOnly);
  std::string data(fs.size(h), '\0');
  data.resize(fs.read_at(h, 0, data.data(), data.size()));
  fs.close(h);
  return data;
}

// The default mode makes the file when it is missing and otherwise keeps the bytes outside the
// written range; kCreateNew is for a name that must not exist yet.
void write(FileSystem& fs, const std::string& name, std::uint64_t offset,
           const std::string& data,
           OpenMode mode = OpenMode::kReadWriteCreate) {
  FileSystem::Handle h = fs.open(name, mode);
  fs.write_at(h, offset, data.data(), data.size());
  fs.close(h);
}

std::vector<std::string> sorted_list(FileSystem& fs) {
  std::vector<std::string> names = fs.list();
  std::sort(names.begin(), names.end());
  return names;
}

// Only these operations reach the directory underneath.
bool only_reads(const std::vector<std::string>& log) {
  // An entry is an operation's name, with a space before anything that follows it. Without a
  // space, find gives npos and substr keeps the whole entry.
  for (const std::string& call : log) {
    std::string op = call.substr(0, call.find(' '));
    if (op != "list" && op != "stat" && op != "open" && op != "read" &&
        op != "close" && op != "size")
      return false;
  }
  return true;
}

TEST(DryRun, TheRunSeesItsChangesAndTheDirectoryStaysAsItWas) {
  MemoryFileSystem base;
  base.put("REVIEW.ZTF", "old reviews");
  base.put("INDEX.ZTF", "old index");
  base.put("REVIEW.TMP", "leftover");
  base.make_directory("SUB");
  auto before = base.snapshot();

  DryRunFileSystem dry(base);
  write(dry, "NEW.TMP", 0, "sorted", OpenMode::kCreateNew);
  // The new file takes over a name that exists underneath, so from here on the dry run must hide
  // the old reviews behind it.
  dry.rename("NEW.TMP", "REVIEW.ZTF");
  dry.remove("REVIEW.TMP");
  write(dry, "INDEX.ZTF", 4, "NEW");  // in place, over the old bytes
  write(dry, "LOG.ERR", 3, "x");      // a hole before the write reads as NUL

  EXPECT_EQ(read_all(dry, "REVIEW.ZTF"), "sorted");
  // Offset 4 is the "i" of "old index": "NEW" covers "ind", and "ex" stays from the file
  // underneath.
  EXPECT_EQ(read_all(dry, "INDEX.ZTF"), "old NEWex");
  EXPECT_EQ(read_all(dry, "LOG.ERR"), std::string("\0\0\0x", 4));
  EXPECT_EQ(sorted_list(dry), (std::vector<std::string>{"INDEX.ZTF", "LOG.ERR",
                                                        "REVIEW.ZTF", "SUB"}));
  EXPECT_FALSE(dry.stat("NEW.TMP"));
  EXPECT_FALSE(dry.stat("REVIEW.TMP"));
  EXPECT_EQ(dry.stat("REVIEW.ZTF")->size, 6u);
  EXPECT_TRUE(dry.stat("SUB")->directory);

  // Each entry holds the name, whether the file is gone at the end, whether the directory had it
  // before, and its final size. NEW.TMP was made and renamed away within the run, so it is not
  // listed.
  EXPECT_EQ(dry.changes(),
            (std::vector<FileChange>{{"INDEX.ZTF", false, true, 9},
                                     {"LOG.ERR", false, false, 4},
                                     {"REVIEW.TMP", true, true, 0},
                                     {"REVIEW.ZTF", false, true, 6}}));
  EXPECT_TRUE(base.snapshot() == before);
  EXPECT_TRUE(only_reads(base.log()));
  EXPECT_EQ(base.open_handles(), 0);
}

TEST(DryRun, FailuresThatTheDirectoryShowsAreTheRealOnes) {
  MemoryFileSystem base;
  base.put("REVIEW.ZTF", "reviews");
  base.make_directory("LATEST.ZTF");
  DryRunFileSystem dry(base);
  EXPECT_EQ(
      failure_code([&] { dry.open("LATEST.ZTF", OpenMode::kReadWriteCreate); }),
      kPathFileAccessError);  // a directory where a file belongs
  EXPECT_EQ(failure_code([&] { dry.open("REVIEW.ZTF", OpenMode::kCreateNew); }),
            kPathFileAccessError);  // exists
  EXPECT_EQ(failure_code([&] { dry.open("GONE.ZTF", OpenMode::kReadOnly); }),
            kFileNotFound);
  EXPECT_EQ(failure_code([&] { dry.remove("GONE.ZTF"); }), kFileNotFound);
  EXPECT_EQ(failure_code([&] { dry.remove("LATEST.ZTF"); }),
            kPathFileAccessError);
  EXPECT_EQ(failure_code([&] { dry.rename("REVIEW.ZTF", "LATEST.ZTF"); }),
            kPathFileAccessError);
  // The refused rename left REVIEW.ZTF in place, so it can still be removed. After that the dry
  // run must report it missing although the directory underneath still has it.
  dry.remove("REVIEW.ZTF");
  EXPECT_EQ(failure_code([&] { dry.open("REVIEW.ZTF", OpenMode::kReadOnly); }),
            kFileNotFound);
  // Neither the opens that failed nor the other refused calls may leave a handle open underneath.
  EXPECT_EQ(base.open_handles(), 0);
}

TEST(DryRun, AnOpenFileFollowsItsRenameAndOutlivesItsDeletion) {
  MemoryFileSystem base;
  base.put("A", "abc");
  DryRunFileSystem dry(base);
  FileSystem::Handle h = dry.open("A", OpenMode::kReadWriteCreate);
  dry.rename("A", "B");
  // The handle was opened under the name A; a write through it after the rename must land in the
  // file now called B, making "abc" into "abcd".
  dry.write_at(h, 3, "d", 1);
  EXPECT_EQ(read_all(dry, "B"), "abcd");
  dry.remove("B");
  char c = 0;
  EXPECT_EQ(dry.read_at(h, 3, &c, 1), 1u);
  EXPECT_EQ(c, 'd');
  dry.close(h);
  EXPECT_TRUE(dry.list().empty());
  // Only the net effect counts: A was there before and is gone, while B came and went within the
  // run and leaves no entry.
  EXPECT_EQ(dry.changes(), (std::vector<FileChange>{{"A", true, true, 0}}));
}

// The same writes to a copy of the directory and to a dry run over it give
// the same bytes, whatever their order, overlaps and gaps.
TEST(DryRun, ScatteredWritesReadBackAsOnARealFile) {
  // The seed is fixed, so each run of the test makes the same writes and a failing round can be
  // repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    MemoryFileSystem base, copy;
    // The file starts with 0 to 39 bytes and writes begin at 0 to 59, so some overlap the old
    // bytes and others leave a gap past the end.
    std::string start(random() % 40, 'u');
    base.put("F", start);
    copy.put("F", start);
    DryRunFileSystem dry(base);
    FileSystem::Handle hd = dry.open("F", OpenMode::kReadWriteCreate);
    FileSystem::Handle hc = copy.open("F", OpenMode::kReadWriteCreate);
    for (int w = 0; w < 12; ++w) {
      std::uint64_t offset = random() % 60;
      // Each write has a letter of its own, "a" to "l", and the starting bytes are "u", so a byte
      // taken from the wrong layer shows up.
      std::string data(1 + random() % 15, static_cast<char>('a' + w));
      dry.write_at(hd, offset, data.data(), data.size());
      copy.write_at(hc, offset, data.data(), data.size());
    }
    ASSERT_EQ(dry.size(hd), copy.size(hc));
    std::uint64_t offset = random() % 30;
    // The read may run past the end of the file; each string is cut to the count returned, so the
    // two counts are compared along with the bytes.
    std::string got(50, '#'), want(50, '#');
    got.resize(dry.read_at(hd, offset, got.data(), got.size()));
    want.resize(copy.read_at(hc, offset, want.data(), want.size()));
    EXPECT_EQ(got, want);
    dry.close(hd);
    copy.close(hc);
    EXPECT_EQ(read_all(dry, "F"), copy.contents("F"));
    EXPECT_EQ(base.contents("F"), start);
  }
}

TEST(DryRun, NamesAreFoundWithoutRegardToCaseOverTheShadows) {
  MemoryFileSystem base;
  base.put("review.ztf", "r");
  DryRunFileSystem dry(base);
  EXPECT_EQ(resolve_name(dry, "REVIEW.ZTF"), "review.ztf");
  write(dry, "REVIEW.TMP", 0, "t", OpenMode::kCreateNew);
  // The target is the spelling the directory uses, so the rename replaces that file and the
  // listing keeps one name.
  dry.rename("REVIEW.TMP", resolve_name(dry, "REVIEW.ZTF"));
  EXPECT_EQ(sorted_list(dry), std::vector<std::string>{"review.ztf"});
  EXPECT_EQ(read_all(dry, "review.ztf"), "t");
}

}  // namespace
}  // namespace zt
