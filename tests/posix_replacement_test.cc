// The replacement on a real POSIX directory: modes kept, a link swapped in
// for a temporary refused, and the armed temporaries removed by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/posix_file_system.h"
#include "common/record_files.h"
#include "common/replacement.h"
#include "tests/posix_scratch_dir.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using test_support::failure_code;
using test_support::ScratchDir;

namespace fsys = std::filesystem;

TEST(RealFiles, ReplacementKeepsModeAndCaseAndRefusesALinkSwappedIn) {
  ScratchDir dir;
  std::ofstream(dir.file("review.ztf")) << "old";
  chmod(dir.file("review.ztf").c_str(), 0640);
  PosixFileSystem fs(dir.path());
  auto write_temp = [&](Replacement& r) {
    RecordFiles files(fs);
    files.create_record_file(1, "REVIEW.TMP", 3);
    r.add("REVIEW.TMP", "REVIEW.ZTF");
    store_field(files.define_fields(1, std::array{3})[0], "new");
    files.put_record(1, 1);
    r.adopt("REVIEW.TMP", files.release(1));
  };
  {
    // The temporary moved away and a link to it put in its place.
    Replacement r(fs);
    write_temp(r);
    fsys::rename(dir.file("REVIEW.TMP"), dir.file("moved"));
    fsys::create_symlink("moved", dir.file("REVIEW.TMP"));
    EXPECT_EQ(failure_code([&] { r.commit(); }), 75);
  }
  EXPECT_EQ(dir.read("review.ztf"), "old");
  EXPECT_TRUE(fsys::is_symlink(dir.file("REVIEW.TMP")));  // left alone
  fsys::remove(dir.file("REVIEW.TMP"));
  {
    Replacement r(fs);
    write_temp(r);
    struct stat st;
    ASSERT_EQ(stat(dir.file("REVIEW.TMP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // private while it is temporary
    r.commit();
  }
  EXPECT_EQ(dir.read("review.ztf"), "new");
  struct stat st;
  ASSERT_EQ(stat(dir.file("review.ztf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fsys::exists(dir.file("REVIEW.TMP")));
  EXPECT_FALSE(fsys::exists(dir.file("REVIEW.ZTF")));
  EXPECT_FALSE(fsys::exists(dir.file("ZT-REPL.JNL")));
}

TEST(RealFiles, AnInterruptRemovesTheArmedTemporariesAndStillEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PosixFileSystem fs(dir.path());
      fs.close(fs.open("A.TMP", OpenMode::kCreateNew));
      fs.close(fs.open("KEPT.TMP", OpenMode::kCreateNew));
      fs.remove_if_interrupted("A.TMP", true);
      raise(sig);
      _exit(0);  // not reached: the signal ends the program
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_FALSE(fsys::exists(dir.file("A.TMP")));
    EXPECT_TRUE(fsys::exists(dir.file("KEPT.TMP")));
  }
}

}  // namespace
}  // namespace zt
