// The replacement on a real POSIX directory: modes kept, a link swapped in
// for a temporary refused, and the armed temporaries removed by a signal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/inherited.h"
#include "common/posix_file_system.h"
#include "common/record_files.h"
#include "common/replacement.h"
#include "tests/posix_scratch_dir.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using test_support::failure_code;

// The lock file's bits when only its owner may write the data.
const LockFileMode kPrivate = [] { return 0600u; };
using test_support::ScratchDir;

namespace fsys = std::filesystem;

// The directory and the caller as the trust in a journal needs them: the
// sticky bit, the directory's owner, who runs and whether that user may
// delete others' entries.
TEST(RealFiles, TheDirectoryAndTheCallerAreDescribed) {
  ScratchDir dir;
  PosixFileSystem fs(dir.path());
  EXPECT_TRUE(fs.directory_info().directory);
  EXPECT_FALSE(fs.directory_info().sticky);
  EXPECT_EQ(fs.directory_info().owner, geteuid());
  chmod(dir.path().c_str(), 01777);
  EXPECT_TRUE(fs.directory_info().sticky);
  EXPECT_EQ(fs.caller().user, geteuid());
  if (geteuid() == 0) {
    EXPECT_TRUE(fs.caller().superuser);
  }
  EXPECT_EQ(fs.user_name(0), "root");
  EXPECT_EQ(fs.user_name(4000000000u), "4000000000");
}

// The database's entries are looked up only for a descriptor that may be
// one of them: a pipe is none, while a FIFO planted under a data file's
// name, or a regular file from anywhere (mounted onto an entry, say), is
// compared, and the FIFO refused as the file of the database it is.
TEST(RealFiles, OnlyADescriptorThatMayBeAnEntryIsComparedWithTheDatabase) {
  ScratchDir dir, elsewhere;
  dir.write("REVIEW.ZTF", "");
  ASSERT_EQ(mkfifo(dir.file("TITLE.ZTF").c_str(), 0600), 0);
  elsewhere.write("NOTES.TXT", "someone else's");
  const int fifo = ::open(dir.file("TITLE.ZTF").c_str(), O_RDWR | O_NONBLOCK);
  const int regular = ::open(elsewhere.file("NOTES.TXT").c_str(), O_RDONLY);
  int pipe_ends[2];
  ASSERT_GE(fifo, 0);
  ASSERT_GE(regular, 0);
  ASSERT_EQ(pipe(pipe_ends), 0);
  PosixFileSystem fs(dir.path());
  const struct {
    int number;
    bool may_be_entry;
  } cases[] = {{fifo, true},
               {regular, true},
               {pipe_ends[0], false},
               {pipe_ends[1], false}};
  const std::vector<InheritedDescriptor> inherited = fs.inherited_descriptors();
  for (const auto& c : cases) {
    auto found =
        std::find_if(inherited.begin(), inherited.end(),
                     [&](const auto& d) { return d.number == c.number; });
    ASSERT_NE(found, inherited.end()) << c.number;
    EXPECT_EQ(found->may_be_entry, c.may_be_entry) << c.number;
  }
  std::optional<InheritedRefusal> refusal = refuse_inherited_files(fs, "zt-x");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->line.find("descriptor " + std::to_string(fifo) +
                               " is TITLE.ZTF"),
            std::string::npos)
      << refusal->line;
  for (int fd : {fifo, regular, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

TEST(RealFiles, ReplacementKeepsModeAndCaseAndRefusesALinkSwappedIn) {
  ScratchDir dir;
  std::ofstream(dir.file("review.ztf")) << "old";
  chmod(dir.file("review.ztf").c_str(), 0640);
  PosixFileSystem fs(dir.path());
  auto write_temp = [&](Replacement& r) {
    RecordFiles files(fs);
    files.create_record_file(1, "ZTREVIEW.TMP", 3);
    r.add("ZTREVIEW.TMP", "REVIEW.ZTF");
    store_field(files.define_fields(1, std::array{3})[0], "new");
    files.put_record(1, 1);
    r.adopt("ZTREVIEW.TMP", files.release(1));
  };
  {
    // The temporary moved away and a link to it put in its place.
    Replacement r(fs, "test");
    write_temp(r);
    fsys::rename(dir.file("ZTREVIEW.TMP"), dir.file("moved"));
    fsys::create_symlink("moved", dir.file("ZTREVIEW.TMP"));
    EXPECT_EQ(failure_code([&] { r.commit(); }), 75);
  }
  EXPECT_EQ(dir.read("review.ztf"), "old");
  EXPECT_TRUE(fsys::is_symlink(dir.file("ZTREVIEW.TMP")));  // left alone
  fsys::remove(dir.file("ZTREVIEW.TMP"));
  {
    Replacement r(fs, "test");
    write_temp(r);
    struct stat st;
    ASSERT_EQ(stat(dir.file("ZTREVIEW.TMP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // private while it is temporary
    r.commit();
  }
  EXPECT_EQ(dir.read("review.ztf"), "new");
  struct stat st;
  ASSERT_EQ(stat(dir.file("review.ztf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fsys::exists(dir.file("ZTREVIEW.TMP")));
  EXPECT_FALSE(fsys::exists(dir.file("REVIEW.ZTF")));
  EXPECT_FALSE(fsys::exists(dir.file("ZT-REPL.JNL")));
}

TEST(RealFiles, AnInterruptRemovesTheArmedTemporariesAndStillEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No core file from the SIGQUIT.
      struct rlimit none {
        0, 0
      };
      setrlimit(RLIMIT_CORE, &none);
      PosixFileSystem fs(dir.path());
      fs.close(fs.open("MARK.TMP", OpenMode::kCreateTemporary));
      fs.close(fs.open("A.TMP", OpenMode::kCreateTemporary));
      fs.close(fs.open("KEPT.TMP", OpenMode::kCreateNew));
      raise(sig);
      _exit(0);  // not reached: the signal ends the program
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_FALSE(fsys::exists(dir.file("A.TMP")));
    EXPECT_FALSE(fsys::exists(dir.file("MARK.TMP")));
    EXPECT_TRUE(fsys::exists(dir.file("KEPT.TMP")));
  }
}

// The lock is a byte of the lock file: a second taker, even in this
// process, finds it busy; it is free again once the first is gone, and
// the lock file stays.
TEST(RealFiles, TheLockFileIsLockedByOneRunAtATimeAndStays) {
  ScratchDir dir;
  {
    PosixFileSystem first(dir.path());
    PosixFileSystem second(dir.path());
    EXPECT_EQ(first.directory_locked(), LockState::kFree);
    EXPECT_EQ(first.lock_directory(kPrivate), LockAttempt::kTaken);
    EXPECT_EQ(first.lock_directory(kPrivate),
              LockAttempt::kTaken);  // held already
    EXPECT_EQ(second.lock_directory(kPrivate), LockAttempt::kBusy);
    EXPECT_EQ(second.directory_locked(), LockState::kHeld);
    struct stat st;
    ASSERT_EQ(stat(dir.file("ZT-TOOLS.LCK").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the bits asked for
  }
  PosixFileSystem again(dir.path());
  EXPECT_EQ(again.directory_locked(), LockState::kFree);
  EXPECT_EQ(again.lock_directory(kPrivate), LockAttempt::kTaken);
  EXPECT_TRUE(fsys::exists(dir.file("ZT-TOOLS.LCK")));
}

// The lock is on the file its name leads to once it is locked: a lock file
// deleted and made again between this run's open and its lock leaves this
// run locking a file nobody else can find, so it starts again on the new
// one (busy when another run took that one meanwhile).
TEST(RealFiles, ALockFileMadeAgainBetweenTheOpenAndTheLockIsNotTheLock) {
  for (bool taken_meanwhile : {false, true}) {
    SCOPED_TRACE(taken_meanwhile ? "another run locked the new one"
                                 : "nobody locked the new one");
    ScratchDir dir;
    std::ofstream(dir.file("ZT-TOOLS.LCK")) << "";
    PosixFileSystem run(dir.path());
    PosixFileSystem other(dir.path());
    int opened = 0;
    run.after_lock_file_opened = [&] {
      if (++opened != 1) return;
      ASSERT_EQ(unlink(dir.file("ZT-TOOLS.LCK").c_str()), 0);
      if (taken_meanwhile) {
        ASSERT_EQ(other.lock_directory(kPrivate), LockAttempt::kTaken);
      } else {
        std::ofstream(dir.file("ZT-TOOLS.LCK")) << "";
      }
    };
    EXPECT_EQ(run.lock_directory(kPrivate),
              taken_meanwhile ? LockAttempt::kBusy : LockAttempt::kTaken);
    EXPECT_EQ(opened, 2);
    // Whoever holds it holds the file under the name.
    PosixFileSystem third(dir.path());
    EXPECT_EQ(third.directory_locked(), LockState::kHeld);
    EXPECT_EQ(third.lock_directory(kPrivate), LockAttempt::kBusy);
  }
}

// A lock file another user left, that this user may not write, must not
// stop a run that may write the directory: unlocked, it is replaced by one
// every user can lock; locked, it is busy.  The run is made by nobody, in a
// directory everyone may write, beside root's lock file.
TEST(RealFiles, ALockFileAnotherUserLeftDoesNotStopARun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "locked by root's run" : "left unlocked");
    ScratchDir dir;
    chmod(dir.path().c_str(), 0777);
    // Readable by all (as a run with another umask, or an earlier version,
    // leaves it), writable only by root.
    std::ofstream(dir.file("ZT-TOOLS.LCK")) << "";
    chmod(dir.file("ZT-TOOLS.LCK").c_str(), 0644);
    PosixFileSystem root(dir.path());
    if (held) {
      ASSERT_EQ(root.lock_directory(kPrivate), LockAttempt::kTaken);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      PosixFileSystem fs(dir.path());
      switch (fs.lock_directory(kPrivate)) {
        case LockAttempt::kTaken:
          _exit(0);
        case LockAttempt::kBusy:
          _exit(1);
        case LockAttempt::kUnavailable:
          _exit(2);
      }
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), held ? 1 : 0);
  }
}

// A data file is watched from its opening: another open of it, even here,
// shows (the lease broken), and so does a process that held it before.
TEST(RealFiles, ADataFileOpenedElsewhereShows) {
  ScratchDir dir;
  std::ofstream(dir.file("REVIEW.ZTF")) << "reviews";
  PosixFileSystem fs(dir.path());
  {
    FileSystem::Handle h = fs.open("REVIEW.ZTF", OpenMode::kData);
    EXPECT_FALSE(fs.open_elsewhere(h).open);
    // Without O_NONBLOCK the open would wait for the lease to be let go.
    int other = ::open(dir.file("REVIEW.ZTF").c_str(), O_RDONLY | O_NONBLOCK);
    if (other >= 0) ::close(other);
    EXPECT_TRUE(fs.open_elsewhere(h).open);
    fs.close(h);
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(dir.file("REVIEW.ZTF").c_str(), O_RDWR);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(fd >= 0 ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  FileSystem::Handle h = fs.open("REVIEW.ZTF", OpenMode::kData);
  OtherOpens opens = fs.open_elsewhere(h);
  fs.close(h);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(opens.open);
  ASSERT_EQ(opens.holders.size(), 1u);
  EXPECT_EQ(opens.holders[0].rfind("process " + std::to_string(holder), 0), 0u)
      << opens.holders[0];
}

// Only a lease the kernel granted and has not broken proves a data file
// unwritten: for nobody, its own file while nobody else opens it; never
// another user's file (no lease for a user who does not own it), nor one
// opened again since, nor one another program held when it was opened.
TEST(RealFiles, OnlyAnUnbrokenLeaseProvesADataFileUnwritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  std::ifstream enabled("/proc/sys/fs/leases-enable");
  int leases = 1;
  enabled >> leases;
  ScratchDir dir;
  chmod(dir.path().c_str(), 0777);
  for (const char* name : {"MINE.ZTF", "OPENED.ZTF", "HELD.ZTF", "ROOTS.ZTF"}) {
    std::ofstream(dir.file(name)) << "reviews";
    chmod(dir.file(name).c_str(), 0644);
    if (std::string(name) != "ROOTS.ZTF") {
      ASSERT_EQ(chown(dir.file(name).c_str(), 65534, 65534), 0);
    }
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    PosixFileSystem fs(dir.path());
    int wrong = 0;
    auto proof = [&](const char* name, bool expected, int bit, bool open_again,
                     bool held_before) {
      int holder = held_before ? ::open(dir.file(name).c_str(), O_RDONLY) : -1;
      FileSystem::Handle h = fs.open(name, OpenMode::kData);
      if (open_again) {
        int other = ::open(dir.file(name).c_str(), O_RDONLY | O_NONBLOCK);
        if (other >= 0) ::close(other);
      }
      if (fs.unwritten_since_open(h) != expected) wrong |= bit;
      fs.close(h);
      if (holder >= 0) ::close(holder);
    };
    proof("MINE.ZTF", leases != 0, 1, false, false);
    proof("OPENED.ZTF", false, 2, true, false);
    proof("HELD.ZTF", false, 4, false, true);
    proof("ROOTS.ZTF", false, 8, false, false);
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: own file, 2: opened again, 4: held at the open, 8: another's file.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zt
