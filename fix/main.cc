// zt-fix [DIR]: converts the database in DIR from the 3.00 to the 4.00 layout.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "fix/fix_program.h"

namespace {

// The program file's name when it lies in the database directory, where a
// copy put beside the data deletes itself after the conversion; empty when
// the program was started from anywhere else.
std::string own_file_in(const zt::FileSystem& fs) {
  const auto* directory = dynamic_cast<const zt::PosixFileSystem*>(&fs);
  if (directory == nullptr) return {};
  std::vector<char> buffer(256);
  ssize_t n;
  while ((n = readlink("/proc/self/exe", buffer.data(), buffer.size())) >=
         static_cast<ssize_t>(buffer.size())) {
    buffer.resize(buffer.size() * 2);
  }
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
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
  if (stat("/proc/self/exe", &running) != 0 ||
      lstat(path.c_str(), &entry) != 0 || entry.st_dev != running.st_dev ||
      entry.st_ino != running.st_ino)
    return {};
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  return zt::program_main(
      argc, argv, zt::kFixProgram,
      [](zt::Runtime& rt, const zt::CommandLine& line) {
        zt::FixOptions options;
        options.own_file = own_file_in(rt.fs);
        options.assume_yes = line.has_flag("-y") || line.has_flag("--yes");
        options.drop_partial = line.has_flag("--drop-partial");
        if (line.has_flag("--dry-run")) {
          zt::FixDryRun dry = zt::dry_run_fix(rt.fs, options);
          zt::print_dry_run(dry, std::cout);
          return dry.run.status;
        }
        return zt::run_fix(rt, options);
      });
}
