// The Windows file system, run under Wine or on Windows.
#include "common/win32_file_system.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/win32.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using test_support::failure_code;

// A directory of its own for one test, made on construction and deleted with its contents on
// destruction. The tests declare it before the file system under test, so it is destroyed after
// it.
class ScratchDir {
 public:
  // The name joins the process id and a counter, so process 1234 makes zt-win32-1234-0, then
  // zt-win32-1234-1; test processes running at the same time do not share a directory. A failure
  // to create it throws and ends the test there.
  ScratchDir() {
    path_ = (std::filesystem::temp_directory_path() /
             ("zt-win32-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(counter_++)))
                .string();
    std::filesystem::create_directory(path_);
  }
  // The overload taking an error code is used because an exception must not leave a destructor. A
  // directory that cannot be deleted stays behind without failing the test.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // The wide path of an entry, for tests that call Windows directly and so reach the same file
  // without going through Win32FileSystem.
  std::wstring file(const std::string& name) const {
    return from_utf8(path_ + "\\" + name);
  }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(Win32Files, Win32ErrorsGiveTheCodesOfTheirPosixCounterparts) {
  const struct {
    DWORD error;
    int code;
  } kCases[] = {
      {ERROR_FILE_NOT_FOUND, 53},      {ERROR_PATH_NOT_FOUND, 76},
      {ERROR_INVALID_DRIVE, 76},       {ERROR_BAD_NETPATH, 76},
      {ERROR_ACCESS_DENIED, 70},       {ERROR_WRITE_PROTECT, 70},
      {ERROR_SHARING_VIOLATION, 70},   {ERROR_LOCK_VIOLATION, 70},
      {ERROR_DISK_FULL, 61},           {ERROR_HANDLE_DISK_FULL, 61},
      {ERROR_TOO_MANY_OPEN_FILES, 67}, {ERROR_CRC, 57},
      {ERROR_READ_FAULT, 57},          {ERROR_WRITE_FAULT, 57},
      {ERROR_FILE_EXISTS, 75},         {ERROR_INVALID_NAME, 75},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(error_code_for_win32(c.error), c.code) << "error " << c.error;
}

TEST(Win32Files, ALongPathTakesTheFormWithoutMaxPath) {
  // 300 characters exceed MAX_PATH (260) by themselves, so every path built on this is long
  // whatever its prefix. In the UNC case the two leading backslashes give way to the longer prefix
  // rather than following it. The check after the loop uses 3 + 250 = 253 characters, which is
  // under 260 and must still be prefixed.
  const std::wstring folder(300, L'x');
  const struct {
    std::wstring path, expected;
  } kCases[] = {
      {L"C:\\data", L"C:\\data"},  // short: as it is
      {L"C:\\" + folder, L"\\\\?\\C:\\" + folder},
      {L"\\\\server\\share\\" + folder,
       L"\\\\?\\UNC\\server\\share\\" + folder},
      {L"\\\\?\\C:\\" + folder, L"\\\\?\\C:\\" + folder},  // already
      {L"\\\\.\\C:\\" + folder, L"\\\\.\\C:\\" + folder},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(long_path_form(c.path), c.expected)
        << to_utf8(c.path.substr(0, 20));
  // Room is left for an entry name: a path just short of MAX_PATH is long.
  EXPECT_EQ(long_path_form(L"C:\\" + std::wstring(MAX_PATH - 10, L'x'))
                .rfind(L"\\\\?\\", 0),
            0u);
}

// Wine cannot make a reparse point (its mklink makes nothing, and it shows a
// Unix symbolic link as the file it points at), so the check is tested on
// the attributes the system reports.
TEST(Win32Files, AReparsePointIsRefusedWhereNoLinkMayBe) {
  const DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  const DWORD kJunction =
      FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  // The same link attributes appear with no_follow true and false, so that flag alone decides
  // between 75 and acceptance. A directory or a non-disk entry is refused even when links may be
  // followed.
  const struct {
    DWORD attributes;
    bool disk_file, no_follow;
    int code;  // 0: taken
  } kCases[] = {
      {FILE_ATTRIBUTE_ARCHIVE, true, true, 0},  // a plain file
      {FILE_ATTRIBUTE_NORMAL, true, false, 0},
      {kLink, true, true, 75},  // a link at a temporary
      {kJunction, true, true, 75},
      {kLink, true, false, 0},  // a data file may be a link
      {FILE_ATTRIBUTE_DIRECTORY, true, false, 75},
      {FILE_ATTRIBUTE_NORMAL, false, false, 75},  // a device
  };
  for (const auto& c : kCases) {
    // The refusal is itself a Win32 error, with 0 for an accepted entry. It is passed through the
    // error mapping so that the table can state the code a caller would finally see.
    DWORD refusal =
        refusal_of_opened_entry(c.attributes, c.disk_file, c.no_follow);
    EXPECT_EQ(refusal == 0 ? 0 : error_code_for_win32(refusal), c.code)
        << "attributes " << c.attributes << " no_follow " << c.no_follow;
  }
}

TEST(Win32Files, RealErrorsGiveTheirCodes) {
  ScratchDir dir;
  Win32FileSystem fs(dir.path());
  EXPECT_EQ(failure_code([&] { fs.open("NOTHERE", OpenMode::kReadOnly); }), 53);
  // The constructor itself fails here. A missing last component gives 53, while a missing parent
  // gives 76, as ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND do in the table above.
  EXPECT_EQ(failure_code([&] { Win32FileSystem none(dir.path() + "\\none"); }),
            53);
  EXPECT_EQ(failure_code(
                [&] { Win32FileSystem none(dir.path() + "\\none\\deeper"); }),
            76);
  CreateDirectoryW(dir.file("SUB").c_str(), nullptr);
  EXPECT_EQ(failure_code([&] { fs.open("SUB", OpenMode::kReadOnly); }), 75);
  EXPECT_EQ(failure_code([&] { fs.remove("SUB"); }), 75);
  // The first handle is closed at once, so the second open meets an existing file and not one
  // still in use, which would be a different error.
  fs.close(fs.open("NEW.TMP", OpenMode::kCreateNew));
  EXPECT_EQ(failure_code([&] { fs.open("NEW.TMP", OpenMode::kCreateNew); }),
            75);
  // A name that leads out of the directory is refused with 75, not reported as missing with 53.
  EXPECT_EQ(failure_code([&] { fs.open("..\\x", OpenMode::kReadOnly); }), 75);
}

TEST(Win32Files, AFileHeldOpenWithoutSharingIsError70AndStaysAsItWas) {
  ScratchDir dir;
  Win32FileSystem fs(dir.path());
  FileSystem::Handle h = fs.open("INDEX.ZTF", OpenMode::kReadWriteCreate);
  fs.write_at(h, 0, "0123456789", 10);
  fs.close(h);
  // Share mode 0 denies every other open for reading, writing or deleting until this handle is
  // closed. The call goes straight to Windows to stand in for another program holding the file.
  HANDLE held = CreateFileW(dir.file("INDEX.ZTF").c_str(), GENERIC_READ, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWriteCreate,
                        OpenMode::kReadOnlyNoFollow})
    EXPECT_EQ(failure_code([&] { fs.open("INDEX.ZTF", mode); }), 70);
  EXPECT_EQ(failure_code([&] { fs.remove("INDEX.ZTF"); }), 70);
  fs.close(fs.open("INDEX.TMP", OpenMode::kCreateNew));
  // The held file is the target here; the source is closed and free, so the 70 comes from the
  // replacement.
  EXPECT_EQ(failure_code([&] { fs.rename("INDEX.TMP", "INDEX.ZTF"); }), 70);
  // Windows will not delete the file while this handle is open, so it must be closed before
  // ScratchDir cleans up. The size of 10 then shows that neither the refused opens nor the rename
  // from the empty INDEX.TMP changed the data.
  CloseHandle(held);
  EXPECT_EQ(fs.stat("INDEX.ZTF")->size, 10u);
}

// A dry run's view of a data file finds it held where the real run's open
// finds it held, rather than failing to open it, and keeps no writer out.
TEST(Win32Files, AViewOfADataFileTellsOfItsHolderAndKeepsNobodyOut) {
  ScratchDir dir;
  Win32FileSystem fs(dir.path());
  FileSystem::Handle h = fs.open("LATEST.ZTF", OpenMode::kReadWriteCreate);
  fs.write_at(h, 0, "0123456789", 10);
  fs.close(h);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held for writing" : "free");
    HANDLE holder = held ? CreateFileW(dir.file("LATEST.ZTF").c_str(),
                                       GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    ASSERT_EQ(holder != INVALID_HANDLE_VALUE, held);
    FileSystem::Handle real = fs.open("LATEST.ZTF", OpenMode::kData);
    EXPECT_EQ(fs.open_elsewhere(real).open, held);
    fs.close(real);
    FileSystem::Handle view = fs.open("LATEST.ZTF", OpenMode::kDataView);
    EXPECT_EQ(fs.open_elsewhere(view).open, held);
    char data[10];
    EXPECT_EQ(fs.read_at(view, 0, data, 10), 10u);
    // Another program may open it for writing while the view is open.
    HANDLE writer = CreateFileW(dir.file("LATEST.ZTF").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    fs.close(view);
    if (held) CloseHandle(holder);
  }
  EXPECT_EQ(failure_code([&] { fs.open("MISSING.ZTF", OpenMode::kDataView); }),
            53);
}

TEST(Win32Files, RecordsRoundTripAndReplaceByRename) {
  ScratchDir dir;
  // Drive letter and backslashes: the full path the user would type.
  Win32FileSystem fs(dir.path());
  FileSystem::Handle h = fs.open("REVIEW.TMP", OpenMode::kCreateNew);
  // Writing 3 bytes at offset 5 of an empty file extends it to 5 + 3 = 8 bytes.
  fs.write_at(h, 5, "abc", 3);
  EXPECT_EQ(fs.size(h), 8u);
  char data[8];
  EXPECT_EQ(fs.read_at(h, 0, data, 8), 8u);
  EXPECT_EQ(std::string(data + 5, 3), "abc");
  // A read across the end is cut short and does not fail: from offset 6 of 8, a request for 8
  // bytes returns 2.
  EXPECT_EQ(fs.read_at(h, 6, data, 8), 2u);
  fs.sync(h);
  fs.close(h);
  // An empty target is made first so that the rename has something to replace. The size of 8
  // afterwards can come only from the temporary.
  fs.close(fs.open("REVIEW.ZTF", OpenMode::kReadWriteCreate));
  fs.rename("REVIEW.TMP", "REVIEW.ZTF");
  EXPECT_EQ(fs.stat("REVIEW.ZTF")->size, 8u);
  EXPECT_FALSE(fs.stat("REVIEW.TMP"));
  fs.sync_directory();
  // Permission bits are the read-only attribute.
  h = fs.open("REVIEW.ZTF", OpenMode::kReadOnly);
  fs.set_mode(h, 0444);
  EXPECT_EQ(fs.stat("REVIEW.ZTF")->mode, 0444u);
  // One attribute cannot hold separate bits for owner, group and others, so 0640 reads back as
  // 0666, writable for all. This also leaves the file writable before the directory is deleted.
  fs.set_mode(h, 0640);
  EXPECT_EQ(fs.stat("REVIEW.ZTF")->mode, 0666u);
  fs.close(h);
}

TEST(Win32FilesDeathTest, AnInterruptRemovesTheArmedTemporariesOnly) {
  // The child that the death test starts runs this test again: a fixed
  // directory, so that both see the same one.
  std::string path =
      (std::filesystem::temp_directory_path() / "zt-win32-interrupt").string();
  std::error_code ignored;
  // Clears what an earlier run may have left, since a leftover A.TMP or B.TMP would make the
  // kCreateNew opens below fail.
  std::filesystem::remove_all(path, ignored);
  std::filesystem::create_directory(path);
  // The block runs in the child process, so the parent can judge it just by the exit status and by
  // the files left on disk.
  EXPECT_EXIT(
      {
        Win32FileSystem fs(path);
        fs.close(fs.open("A.TMP", OpenMode::kCreateNew));
        fs.close(fs.open("KEPT.TMP", OpenMode::kCreateNew));
        fs.close(fs.open("B.TMP", OpenMode::kCreateNew));
        fs.remove_if_interrupted("A.TMP", true);
        fs.remove_if_interrupted("B.TMP", true);
        fs.remove_if_interrupted("B.TMP", false);  // disarmed again
        end_interrupted();
      },
      testing::ExitedWithCode(130), "");
  // A.TMP was armed and is gone. B.TMP was armed and then disarmed, and KEPT.TMP was never armed,
  // so both must survive; together they show that removal goes by the current arming and not by
  // the .TMP ending.
  EXPECT_FALSE(std::filesystem::exists(path + "\\A.TMP"));
  EXPECT_TRUE(std::filesystem::exists(path + "\\B.TMP"));
  EXPECT_TRUE(std::filesystem::exists(path + "\\KEPT.TMP"));
  std::filesystem::remove_all(path, ignored);
}

}  // namespace
}  // namespace zt
