#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/output.h"
#include "common/process.h"
#include "common/win32.h"

// The Windows form of the output stream.  It writes through the C
// run-time's descriptors, the very ones the watched standard output of
// std::cout writes through (command_line.cc), so that a failure reads the
// same whichever of the two met it, and the same as on Linux: "No space
// left on device", "Broken pipe", "Bad file descriptor".  The file named
// on the command line is opened by its wide name, in binary mode.

namespace zt {

namespace {

class DescriptorOutput : public Output {
 public:
  explicit DescriptorOutput(std::optional<std::string> path)
      : path_(std::move(path)), fd_(path_ ? -1 : 1) {}
  ~DescriptorOutput() override {
    if (path_ && fd_ >= 0) _close(fd_);
  }

  void write(std::string_view bytes) override {
    open_file();
    if (!path_ && (closed_at_start() & (1u << 1)) != 0)
      fail_with_errno(EBADF, "write", name());
    while (!bytes.empty()) {
      // The C run-time counts a write in an unsigned int.
      unsigned chunk = static_cast<unsigned>(
          std::min<std::size_t>(bytes.size(), 1u << 30));
      int n = _write(fd_, bytes.data(), chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_with_errno(errno, "write", name());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void finish() override {
    open_file();
    if (!path_) {
      if ((closed_at_start() & (1u << 1)) != 0)
        fail_with_errno(EBADF, "write", name());
      return;  // standard output stays open for the program's end
    }
    int fd = fd_;
    fd_ = -1;
    if (_close(fd) != 0) fail_with_errno(errno, "close", name());
  }

  void abandon() override {
    if (!path_ || !created_) return;
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
    _wunlink(from_command_line(*path_).c_str());
  }

 private:
  std::string name() const { return path_ ? *path_ : "standard output"; }

  void open_file() {
    if (!path_ || created_) return;
    fd_ = _wopen(from_command_line(*path_).c_str(),
                 _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
    if (fd_ < 0) fail_with_errno(errno, "create", *path_);
    created_ = true;
  }

  std::optional<std::string> path_;
  int fd_;
  bool created_ = false;
};

// The identity of the directory or file at `path`, a link followed.
std::optional<FileId> followed_id(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileId> id = file_id(h);
  CloseHandle(h);
  return id;
}

// `path` made absolute; when it names an existing entry, the path of what
// it leads to (a symbolic link followed, as opening it would follow it).
std::wstring final_path(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final.data(),
                                        static_cast<DWORD>(final.size()), 0);
    if (n >= final.size()) {
      final.resize(n);
      n = GetFinalPathNameByHandleW(h, final.data(),
                                    static_cast<DWORD>(final.size()), 0);
    }
    CloseHandle(h);
    if (n > 0 && n < final.size()) {
      final.resize(n);
      return final;
    }
  }
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

}  // namespace

std::unique_ptr<Output> open_output(const std::optional<std::string>& path) {
  return std::make_unique<DescriptorOutput>(path);
}

bool lies_in_directory(const std::string& path, const std::string& directory) {
  std::wstring target = final_path(from_command_line(path));
  std::size_t separator = target.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  std::optional<FileId> in = followed_id(target.substr(0, separator + 1));
  std::optional<FileId> of = followed_id(from_command_line(directory));
  return in && of && *in == *of;
}

}  // namespace zt
