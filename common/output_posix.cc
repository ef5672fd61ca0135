#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/output.h"

namespace zt {

namespace {

// The temporary an interrupt deletes, kept where a signal handler can read
// it.
char g_armed_path[4096];
volatile sig_atomic_t g_armed = 0;
constexpr std::array<int, 4> kInterruptSignals{SIGINT, SIGTERM, SIGHUP,
                                               SIGQUIT};
struct sigaction g_before[kInterruptSignals.size()];
bool g_handlers_installed = false;

void on_interrupt(int sig) {
  int saved_errno = errno;
  if (g_armed) ::unlink(g_armed_path);
  // The signal goes on as it would have gone without us: delivered again,
  // once this handler returns, to whatever handled it before.
  for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
    if (kInterruptSignals[i] == sig) sigaction(sig, &g_before[i], nullptr);
  }
  raise(sig);
  errno = saved_errno;
}

}  // namespace

namespace output_system {

std::optional<int> named_descriptor(const std::string& path) {
  if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view number = std::string_view(path).substr(prefix.size());
    int fd = -1;
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), fd);
    if (error == std::errc() && end == number.data() + number.size() &&
        !number.empty() && fd >= 0)
      return fd;
  }
  return std::nullopt;
}

bool is_console(int) { return false; }

bool find_target(const std::string& path, Target& target) {
  target = Target{};
  target.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there (or a link to nothing, which the new file replaces).
    return errno == ENOENT;
  }
  if (!S_ISREG(st.st_mode)) {
    target.kind = Target::Kind::kOther;
    target.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return target.fd >= 0;
  }
  // The rename needs no permission on the file itself; the user's wish that
  // it not be written does.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  target.kind = Target::Kind::kRegular;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target.path = resolved;
    ::free(resolved);
  }
  target.mode = st.st_mode & 07777;
  target.owner = st.st_uid;
  target.group = st.st_gid;
  return true;
}

int create_new(const std::string& path) {
  return ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

Owner keep_owner_and_mode(int fd, const Target& target) {
  // The owner first: giving a file away clears its set-id bits.
  if (::fchown(fd, target.owner, target.group) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), target.group) != 0) {
    // A user who may not give the file away, nor to the group, leaves it
    // with their own group: the output is still written, only its owner
    // differs, which the caller is told.
  }
  (void)::fchmod(fd, target.mode);
  struct stat st;
  if (::fstat(fd, &st) != 0) return {target.owner, target.group};
  return {st.st_uid, st.st_gid};
}

long write(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

int sync(int fd) { return ::fsync(fd); }

void start_write_back(int fd, std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
  (void)::sync_file_range(fd, static_cast<off_t>(offset),
                          static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)size;
#endif
}

bool can_start_write_back() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

int write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int close(int fd) { return ::close(fd); }

int replace(const std::string& temporary, const Target& target) {
  return ::rename(temporary.c_str(), target.path.c_str());
}

int sync_directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string parent = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : path.substr(0, slash);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return result;
}

void remove(const std::string& path) { ::unlink(path.c_str()); }

void remove_if_interrupted(const std::string& path, bool armed) {
  g_armed = 0;
  if (!armed || path.size() >= sizeof g_armed_path) return;
  if (!g_handlers_installed) {
    g_handlers_installed = true;
    for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
      sigaction(kInterruptSignals[i], nullptr, &g_before[i]);
      // An ignored signal (SIGHUP under nohup) stays ignored.
      if (!(g_before[i].sa_flags & SA_SIGINFO) &&
          g_before[i].sa_handler == SIG_IGN)
        continue;
      struct sigaction action {};
      action.sa_handler = on_interrupt;
      sigemptyset(&action.sa_mask);
      sigaction(kInterruptSignals[i], &action, nullptr);
    }
  }
  std::memcpy(g_armed_path, path.c_str(), path.size() + 1);
  g_armed = 1;
}

}  // namespace output_system

namespace {

// What the output at `path` is: the file behind a descriptor it names.
bool stat_output(const std::string& path, struct stat& st) {
  if (std::optional<int> fd = output_system::named_descriptor(path))
    return ::fstat(*fd, &st) == 0;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool lies_in_directory(const std::string& path, const std::string& directory) {
  // A descriptor's file is written where it is, never made anywhere.
  if (output_system::named_descriptor(path)) return false;
  // A link is followed as opening the path would follow it; a path that
  // does not exist yet is looked at as it is.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    ::free(resolved);
  }
  std::size_t slash = target.find_last_of('/');
  std::string parent = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : target.substr(0, slash);
  return same_file(parent, directory);
}

bool same_file(const std::string& path, const std::string& other) {
  struct stat a, b;
  if (!stat_output(path, a) || !stat_output(other, b)) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace zt
