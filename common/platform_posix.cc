/*
 * Puts the platform interface on POSIX calls: arguments pass through unchanged, a directory
 * becomes a PosixFileSystem, and the program's own file, found through /proc/self/exe, is matched
 * by device and inode rather than by path text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/platform.h"
#include "common/posix_file_system.h"

namespace zt {

ProgramArguments program_arguments(int argc, const char* const* argv) {
  ProgramArguments arguments;
  for (int i = 1; i < argc; ++i) arguments.words.emplace_back(argv[i]);
  return arguments;
}

std::unique_ptr<FileSystem> open_directory(const std::string& path) {
  return std::make_unique<PosixFileSystem>(path);
}

std::string own_program_file(const FileSystem& fs) {
  const auto* directory = dynamic_cast<const PosixFileSystem*>(&fs);
  if (directory == nullptr) return {};
  std::vector<char> buffer(256);
  ssize_t n;
  // readlink cuts a long target short without an error, so a full buffer counts as cut: 256 bytes
  // returned means another try with 512.
  while ((n = readlink("/proc/self/exe", buffer.data(), buffer.size())) >=
         static_cast<ssize_t>(buffer.size())) {
    buffer.resize(buffer.size() * 2);
  }
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For "/tool" the slash is at 0 and substr would give an empty parent.
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = path.substr(slash + 1);

  struct stat parent_info;
  if (stat(parent.c_str(), &parent_info) != 0 ||
      parent_info.st_dev != directory->device() ||
      parent_info.st_ino != directory->inode())
    return {};
  // The entry must still be this very program (not one that has been
  // deleted, or replaced by another file since it started).
  struct stat running, entry;
  // stat follows the link to the running inode; lstat does not, so a symbolic link now at that
  // path fails the match.
  if (stat("/proc/self/exe", &running) != 0 ||
      lstat(path.c_str(), &entry) != 0 || entry.st_dev != running.st_dev ||
      entry.st_ino != running.st_ino)
    return {};
  return base;
}

}  // namespace zt
